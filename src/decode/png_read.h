// png_read: decodes a whole PNG file held in memory into its raw rows with
// libpng 1.6, and keeps libpng's read and info structures for later queries.
//
// By default no transformation is asked for: the rows come out exactly as
// the file stores them once filtering and interlacing are undone. On request
// libpng's own transforms turn every file into 8- or 16-bit RGBA instead.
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
// tRNS: one transparent grey level or RGB colour, or an alpha per palette
//   entry (as many as the chunk holds, at most the palette's size).
// sRGB: rendering intent 0 to 3.
// iCCP: an embedded ICC profile with its name; libpng inflates and checks it
//   and keeps at most one.
// tEXt, zTXt, iTXt: keyword and text. tEXt and zTXt are Latin-1, iTXt UTF-8
//   with a language tag and a translated keyword; zTXt and iTXt may be
//   compressed with zlib. With DecodeOptions::readText they are parsed and
//   inflated here (png_text.cc), never by libpng, under kMaxTextBytes per
//   decode; without it libpng skips all three, so nothing is inflated or kept.
//
// cICP: colour primaries, transfer function, matrix coefficients (0 for
//   PNG's RGB) and video full-range flag (0 or 1), one byte each; before PLTE.
// mDCV: the mastering display: chromaticities of red, green, blue and the
//   white point as x, y pairs in units of 0.00002 (two bytes each), then its
//   maximum and minimum luminance in units of 0.0001 cd/m^2 (four bytes
//   each); before PLTE.
// cLLI: MaxCLL and MaxFALL in units of 0.0001 cd/m^2, four bytes each.
// eXIf: Exif data as stored ("MM" or "II" first), read by libpng.
// These, and acTL (whose presence is noted for the animation scan), are at
//   most one each: a second one, one of the wrong length or with values
//   outside their ranges, or a cICP or mDCV after PLTE is skipped with a
//   warning. They are read with DecodeOptions::readText.
//
// Only chunks before the first IDAT are read: nothing after the image data
// (a late tIME, text, IEND) is looked at, so a file that stops right after
// its image data decodes like a complete one. Damaged ancillary chunks are
// skipped with a warning. By default libpng's own handlers print it as a
// "libpng warning: " line on standard error, and errors as "libpng error: "
// first; with DecodeOptions::captureMessages both are kept in DecodeDetails
// and nothing is printed.
#ifndef PNGMILL_DECODE_PNG_READ_H_
#define PNGMILL_DECODE_PNG_READ_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/engine/chunks.h"

namespace pngmill {

// The decoder's failure messages.
extern const char kInvalidPngBuffer[];  // no PNG signature
extern const char kCreateReadStructFailed[];
extern const char kCreateInfoStructFailed[];
extern const char kDecodeFailed[];   // libpng reported an error
extern const char kImageTooLarge[];  // height * rowbytes > kMaxPixelBytes
extern const char kOutOfMemory[];    // the row table or pixel block
// The same failures as the __native_decode entries word them when libpng has
// no text of its own to give.
extern const char kNotAPngFile[];           // no PNG signature (libpng's own words)
extern const char kPixelsTooLarge[];        // height * rowbytes > kMaxPixelBytes
extern const char kPixelsOutOfMemory[];     // the row table or pixel block
extern const char kLibpngSetupFailed[];     // no read or info struct
extern const char kLibpngFailedSilently[];  // png_error with an empty text

// Any single allocation libpng asks for above this fails. libpng's largest
// legitimate one is a row buffer (at most 1,000,000 pixels of 8 bytes); the
// cap stops chunks whose length field claims gigabytes.
constexpr size_t kMaxLibpngAllocation = size_t{64} << 20;

// What libpng may hold at once during one decode, a part of the module's
// memory budget (a call holds at most its output plus 64 MiB). The most a
// legitimate file needs is two row buffers of 1,000,000 pixels at 64 bits
// (the current and the previous row, about 8 MB each, also under the rgba16
// transform and Adam7), zlib's state and one chunk of at most 8,000,000
// bytes (libpng's PNG_USER_CHUNK_MALLOC_MAX) being read; the iCCP and eXIf
// chunks it keeps are given up once they are copied out. Many small chunks
// that are each within the per-allocation cap (sPLT, which libpng keeps
// every one of) then cannot add up past it: the ones over it are skipped
// with a warning.
constexpr size_t kMaxLibpngLiveBytes = size_t{32} << 20;

// The text reader's budget per decode: every byte of text kept (keywords,
// language tags, translated keywords, texts) and every byte zlib inflates for
// a zTXt or compressed iTXt, kept or not, counts. A chunk that does not fit
// is skipped with engine::kTextOverBudget; once the budget is spent, every later
// compressed chunk is skipped without being inflated at all. 100 zTXt chunks
// of 8 MB each thus cost 16 MiB of inflating, not 800 MB.
// At most kMaxTextChunks text chunks are kept (libpng's own cache limit of
// unknown chunks is 1000); later ones are skipped with engine::kTooManyTextChunks.
// Both paths read text with the engine's parser, under its limits.
using engine::kMaxTextBytes;
using engine::kMaxTextChunks;

// Captured warnings: at most kMaxWarnings are kept, each cut to
// kMaxMessageLength bytes; the rest are only counted (the engine's limits).
using engine::kMaxMessageLength;
using engine::kMaxWarnings;

// What the pixel rows hold.
enum class PixelFormat : uint8_t {
  kRaw = 0,     // as stored: no transformation (Adam7 merged)
  kRgba8 = 1,   // every file as 8-bit R, G, B, A: rowbytes = width * 4
  kRgba16 = 2,  // every file as 16-bit R, G, B, A, big-endian: rowbytes = width * 8
};

struct DecodeOptions {
  PixelFormat format = PixelFormat::kRaw;
  bool headerOnly = false;       // png_read_info only: no pixels
  bool captureMessages = false;  // keep libpng's messages in DecodeDetails
  bool readText = false;         // parse tEXt, zTXt, iTXt into DecodeDetails
};

// How a decode failed.
enum class DecodeFailure : uint8_t {
  kNone = 0,
  kSignature,  // no PNG signature
  kCorrupt,    // libpng refused the file
  kTooLarge,   // pixels over kMaxPixelBytes, or libpng's width or height limit
  kMemory,     // the pixel block, the row table or libpng's structures
};

// A tEXt, zTXt or iTXt chunk as the engine's text parser gives it.
using engine::TextChunk;

// The header and the chunks before IDAT, as the file stores them.
struct ChunkInfo {
  std::optional<std::vector<uint8_t>> palette;  // PLTE, 3 bytes an entry
  // tRNS: alphas for a palette image, else one colour (grey in gray).
  std::optional<std::vector<uint8_t>> paletteAlphas;
  std::optional<png_color_16> transparentColor;
  std::optional<int32_t> gamma;  // gAMA * 100000 (45455 for sRGB alone)
  std::optional<int> srgbIntent;
  std::optional<png_color_16> background;  // bKGD: index, gray or RGB
  struct Pair {
    int64_t x;
    int64_t y;
    int unit;
  };
  std::optional<Pair> density;  // pHYs
  std::optional<Pair> offset;   // oFFs, signed
  std::optional<png_time> time;
  std::optional<std::string> iccName;
  std::vector<uint8_t> iccProfile;           // with iccName
  std::optional<std::vector<uint8_t>> cicp;  // the four bytes
  struct MasteringDisplay {
    uint16_t chromaticity[8];  // red x, y, green x, y, blue x, y, white x, y
    uint32_t maxLuminance;
    uint32_t minLuminance;
  };
  std::optional<MasteringDisplay> mdcv;
  struct ContentLight {
    uint32_t maxCll;
    uint32_t maxFall;
  };
  std::optional<ContentLight> clli;
  std::optional<std::vector<uint8_t>> exif;
  bool animationControl = false;  // an acTL came before the image data
};

// Everything a decode reports beyond the pixels. Filled only when a
// DecodeDetails is passed to DecodePng; owned by the caller.
struct DecodeDetails {
  DecodeFailure failure = DecodeFailure::kNone;
  // With captureMessages: libpng's error text ("" when the failure was ours)
  // and its warnings, with the text reader's, in the order they came.
  char error[kMaxMessageLength] = {};
  std::vector<std::string> warnings;
  size_t droppedWarnings = 0;
  // The first warning that tells of libpng's size limits in IHDR ("Image
  // width exceeds user limit in IHDR", "... too large for this
  // architecture"), which libpng follows with the plain error "Invalid IHDR
  // data"; "" when none came.
  char sizeLimit[kMaxMessageLength] = {};

  ChunkInfo chunks;
  std::vector<TextChunk> text;  // with readText, in file order
  size_t textBytes = 0;         // what counted against kMaxTextBytes

  // Every ancillary chunk as the file stores it (kept_chunks.h): its data
  // where it lies in the decoded bytes, which the caller keeps readable as
  // long as it reads these.
  struct RawChunk {
    uint32_t name = 0;  // the type, big-endian
    const uint8_t* data = nullptr;
    size_t length = 0;
    uint8_t place = 0;  // a ChunkPlace: before PLTE, before IDAT, after IDAT
    bool read = false;  // also read into a value by the decoders
  };
  std::vector<RawChunk> rawChunks;

  // Set by the caller that checks the animation (decode_entry.cc).
  bool animated = false;
  uint32_t animationFrames = 0;
  uint32_t animationLoops = 0;
};

// The I/O pointer handed to libpng while one decode runs.
struct BufferReader {
  size_t length;         // bytes in the input
  const uint8_t* bytes;  // the input
  size_t position;       // next byte for libpng; starts after the signature
};

// libpng's read callback: hands out the next `count` bytes of the
// BufferReader, or raises a libpng error when fewer remain.
void ReadBufferData(png_structp png, png_bytep destination, size_t count);

// Where the pixel rows go. `allocate` is called at most once per decode,
// after the header is read and before the first row is decoded, with the
// block's size (height * rowBytes, 1 to kMaxPixelBytes); it returns the
// block, or nullptr when it has none (the decode then fails with
// kOutOfMemory). It runs in DecodePng's own frame, which no longjmp crosses,
// so it may make C++ objects or call into a script engine. The block stays
// the caller's, on failure too: DecodePng never frees it. On success every
// byte of it is written, the unused low bits of a row's last byte at depths
// below 8 as 0, so it need not come cleared.
struct PixelDestination {
  uint8_t* (*allocate)(void* context, size_t size) = nullptr;
  void* context = nullptr;
};

// A decoded image. On success the caller owns everything here: the pixel
// block is from malloc (release with free) unless a PixelDestination gave
// it, and the structures go together to png_destroy_read_struct
// (FreeDecodedPng does both).
struct DecodedPng {
  png_structp readStruct = nullptr;
  png_infop infoStruct = nullptr;
  uint8_t* pixels = nullptr;  // nullptr for headerOnly
  size_t size = 0;            // height * rowBytes, at most kMaxPixelBytes; 0 for headerOnly
  bool ownsPixels = false;    // pixels is from malloc, not from a PixelDestination
  // What the two structures hold on to: for a small image mostly zlib's
  // inflate state and window, ten times its pixels or more.
  size_t libpngBytes = 0;

  // The rows' layout (after the transformation of DecodeOptions::format).
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;
  uint8_t channels = 0;
  size_t rowBytes = 0;
  // The file's IHDR.
  uint8_t fileBitDepth = 0;
  uint8_t fileColorType = 0;
  bool interlaced = false;
};

// Decodes `length` bytes with today's behaviour for __native_PngImage: raw
// rows, libpng's own message handlers, no text kept.
const char* DecodePng(const uint8_t* bytes, size_t length, DecodedPng* out);

// Decodes `length` bytes as `options` ask. Returns nullptr on success, or one
// of the constant messages above (kInvalidPngBuffer ... kOutOfMemory); on
// failure `out` is left empty and nothing remains to free. `details` may be
// nullptr only when captureMessages and readText are both off; when given it
// receives the failure's kind, the messages, the chunks and the text. The
// rows go into a block from `destination` when one is given, else into one
// from malloc.
const char* DecodePng(const uint8_t* bytes, size_t length, const DecodeOptions& options,
                      DecodedPng* out, DecodeDetails* details,
                      const PixelDestination* destination = nullptr);

// Destroys the libpng structures of a successful DecodePng (the pixels stay).
void ReleaseLibpng(DecodedPng* decoded);
// Frees everything a successful DecodePng handed out (the pixels only when
// it owns them) and empties `decoded`.
void FreeDecodedPng(DecodedPng* decoded);

// The names of the IHDR colour type and interlace method.
const char* ColorTypeName(png_byte colorType);
const char* InterlaceTypeName(png_byte interlaceType);

}  // namespace pngmill

#endif  // PNGMILL_DECODE_PNG_READ_H_
