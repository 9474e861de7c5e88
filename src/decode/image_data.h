// image_data: the size of a file's image data against what its header needs,
// weighed before a pixel block is allocated.
//
// The image data is one zlib stream over consecutive IDAT chunks: the
// filtered rows (a filter-type byte, then the row) of the image, or of each
// of the seven Adam7 passes in turn. Deflate's densest code spends two bits
// on 258 bytes (a length code and a distance code of one bit each), so n
// bytes of stream inflate to at most 1032 n bytes. A file whose IDAT chunks
// hold less than a 1032nd of its filtered rows cannot be whole: every reader
// refuses it once the stream runs out ("Not enough image data"). The
// decoders find that out without the block the header asks for: an Adam7
// file writes each pass across the whole block, so its first pass, a 64th
// of the data, would touch every page of it (and with huge pages every 2
// MiB), and a 16 KiB file cut after that pass would commit a gigabyte.
//
// Header-only and engine-free: both decode paths include it.
#ifndef PNGMILL_DECODE_IMAGE_DATA_H_
#define PNGMILL_DECODE_IMAGE_DATA_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pngmill {

// libpng's default limits on the IHDR's width and height, which the engine
// keeps too.
constexpr uint32_t kMaxImageSide = 1000000;

// Adam7: where each pass starts and how far apart its pixels lie.
constexpr unsigned kAdam7StartX[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr unsigned kAdam7StartY[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr unsigned kAdam7StepX[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr unsigned kAdam7StepY[7] = {8, 8, 8, 4, 4, 2, 2};

// Pixels of pass `p` along a side of `size` pixels starting at `start` with
// step `step`.
constexpr uint32_t Adam7Extent(uint32_t size, unsigned start, unsigned step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// The bytes of the filtered rows of an image of `pixelBits` bits a pixel:
// each row (or pass row) its bytes and a filter-type byte; an empty pass has
// none.
inline uint64_t FilteredBytes(uint32_t width, uint32_t height, unsigned pixelBits, bool adam7) {
  auto rows = [pixelBits](uint64_t w, uint64_t h) { return h * ((w * pixelBits + 7) / 8 + 1); };
  if (!adam7) return rows(width, height);
  uint64_t total = 0;
  for (unsigned p = 0; p < 7; p++) {
    const uint32_t w = Adam7Extent(width, kAdam7StartX[p], kAdam7StepX[p]);
    const uint32_t h = Adam7Extent(height, kAdam7StartY[p], kAdam7StepY[p]);
    if (w != 0 && h != 0) total += rows(w, h);
  }
  return total;
}

// The consecutive IDAT chunks from the one whose length field is at `first`:
// their data bytes (each counted as far as the file holds it) and how many
// hold any.
struct ImageDataSize {
  uint64_t bytes = 0;
  unsigned chunks = 0;
};

inline ImageDataSize MeasureImageData(const uint8_t* bytes, size_t length, size_t first) {
  ImageDataSize size;
  size_t at = first;
  while (at <= length && length - at >= 8 && std::memcmp(bytes + at + 4, "IDAT", 4) == 0) {
    const uint8_t* p = bytes + at;
    const uint64_t stated =
        (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    const uint64_t held = length - at - 8;
    size.bytes += stated < held ? stated : held;
    if (stated != 0) size.chunks++;
    if (held < stated + 4) break;
    at += static_cast<size_t>(stated) + 12;
  }
  return size;
}

// Deflate's largest expansion, bytes out per byte in.
constexpr uint64_t kMaxInflateRatio = 1032;

// Whether `compressed` bytes of zlib stream can inflate to `filtered` bytes.
constexpr bool CanInflateTo(uint64_t compressed, uint64_t filtered) {
  return (filtered + kMaxInflateRatio - 1) / kMaxInflateRatio <= compressed;
}

}  // namespace pngmill

#endif  // PNGMILL_DECODE_IMAGE_DATA_H_
