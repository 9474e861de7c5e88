// png_read: decodes a whole PNG file held in memory into its raw rows with
// libpng 1.6, and keeps libpng's read and info structures for later queries.
//
// No transformation is asked for: the rows come out exactly as the file
// stores them once filtering and interlacing are undone.
//
// Signature: the 8 bytes 0x89 'P' 'N' 'G' CR LF 0x1A LF. Anything else is
//   refused before libpng sees a byte ("Invalid PNG buffer.").
// IHDR: width and height (1 to 2^31-1; libpng also refuses more than
//   1,000,000 of either), bit depth (1, 2, 4, 8, 16), colour type (0 grey,
//   2 RGB, 3 palette, 4 grey + alpha, 6 RGB + alpha), interlace method (0
//   none, 1 Adam7). From these libpng derives channels (1, 1, 3, 2, 4 by
//   colour type) and rowbytes, the bytes of one full row:
//   ceil(width * bitDepth * channels / 8).
// IDAT: the zlib stream of the filtered rows. The pixel block holds height
//   rows of rowbytes bytes, top row first: samples in PNG order (grey; grey,
//   alpha; R, G, B; R, G, B, A; or a palette index, not expanded, tRNS not
//   applied), 16-bit samples big-endian, depths below 8 packed leftmost pixel
//   in the high bits, the unused low bits of a row's last byte 0. An Adam7
//   file yields the same block as the same image stored without interlacing.
// oFFs: image offset, kept only in pixels (unit 0); micrometres read as 0.
// pHYs: pixels per unit, kept only per metre (unit 1); unit 0 (aspect ratio
//   only) reads as 0. X and Y may differ.
// tIME: last modification, UTC, year/month/day/hour/minute/second; libpng
//   drops one with a field out of range ("Ignoring invalid time value").
// bKGD: suggested background, at the image's own bit depth, unscaled: a grey
//   level, an R/G/B triple, or a palette index, by colour type.
// PLTE: 1 to 256 RGB entries of 8 bits; also kept as a suggested palette in
//   RGB and RGBA files, ignored in grey ones.
// gAMA: file gamma in units of 1/100000; an sRGB chunk without gAMA records
//   45455.
//
// Only chunks before the first IDAT are read: nothing after the image data
// (a late tIME, text, IEND) is looked at, so a file that stops right after
// its image data decodes like a complete one. Damaged ancillary chunks are
// skipped with a "libpng warning: " line on standard error; errors print a
// "libpng error: " line first (libpng's default handlers).
#ifndef PNGMILL_DECODE_PNG_READ_H_
#define PNGMILL_DECODE_PNG_READ_H_

#include <png.h>

#include <cstddef>
#include <cstdint>

namespace pngmill {

// The decoder's failure messages.
extern const char kInvalidPngBuffer[];  // no PNG signature
extern const char kCreateReadStructFailed[];
extern const char kCreateInfoStructFailed[];
extern const char kDecodeFailed[];   // libpng reported an error
extern const char kImageTooLarge[];  // height * rowbytes > kMaxPixelBytes
extern const char kOutOfMemory[];    // the row table or pixel block

// The largest pixel block handed out: the largest Buffer that NAN makes.
constexpr uint64_t kMaxPixelBytes = 0x3FFFFFFF;

// Any single allocation libpng asks for above this fails. libpng's largest
// legitimate one is a row buffer (at most 1,000,000 pixels of 8 bytes); the
// cap stops chunks whose length field claims gigabytes.
constexpr size_t kMaxLibpngAllocation = size_t{64} << 20;

// The I/O pointer handed to libpng while one decode runs.
struct BufferReader {
  size_t length;         // bytes in the input
  const uint8_t* bytes;  // the input
  size_t position;       // next byte for libpng; starts after the signature
};

// libpng's read callback: hands out the next `count` bytes of the
// BufferReader, or raises a libpng error when fewer remain.
void ReadBufferData(png_structp png, png_bytep destination, size_t count);

// A decoded image. On success the caller owns everything here: the pixel
// block is from malloc (release with free) and the structures go together to
// png_destroy_read_struct.
struct DecodedPng {
  png_structp readStruct = nullptr;
  png_infop infoStruct = nullptr;
  uint8_t* pixels = nullptr;
  size_t size = 0;  // height * rowbytes, at most kMaxPixelBytes
  // What the two structures hold on to: for a small image mostly zlib's
  // inflate state and window, ten times its pixels or more.
  size_t libpngBytes = 0;
};

// Decodes `length` bytes. Returns nullptr on success, or one of the messages
// above; on failure `out` is left empty and nothing remains to free.
const char* DecodePng(const uint8_t* bytes, size_t length, DecodedPng* out);

// The names of the IHDR colour type and interlace method.
const char* ColorTypeName(png_byte colorType);
const char* InterlaceTypeName(png_byte interlaceType);

}  // namespace pngmill

#endif  // PNGMILL_DECODE_PNG_READ_H_
