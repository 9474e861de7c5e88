// sources: src/decode/png_read.cc
//
// Decodes arbitrary bytes with DecodePng, then asks libpng every question the
// image's properties ask, and frees everything. When the input's last byte is
// odd, the chunk CRCs are recomputed first, so that mutations get past the
// CRC checks into the chunk parsers and the image data. Aborts on results that cannot
// be: a block whose size is not height * rowbytes, a row size that does not
// match the header, an unknown message, or set bits after the last pixel of
// a row.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decode/png_read.h"
#include "zlib.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "decode_fuzzer: %s\n", what);
    std::abort();
  }
}

bool IsDecoderMessage(const char* message) {
  using namespace pngmill;
  const char* known[] = {kInvalidPngBuffer, kCreateReadStructFailed, kCreateInfoStructFailed,
                         kDecodeFailed,     kImageTooLarge,          kOutOfMemory};
  for (const char* candidate : known) {
    if (message == candidate) return true;
  }
  return false;
}

// The property getters' queries, on a decoded image.
void QueryProperties(const pngmill::DecodedPng& image) {
  png_structp png = image.readStruct;
  png_infop info = image.infoStruct;
  uint32_t width = png_get_image_width(png, info);
  uint32_t height = png_get_image_height(png, info);
  png_byte bitDepth = png_get_bit_depth(png, info);
  png_byte channels = png_get_channels(png, info);
  png_byte colorType = png_get_color_type(png, info);
  size_t rowBytes = png_get_rowbytes(png, info);
  Check(width > 0 && height > 0, "zero dimension");
  Check(image.size == static_cast<uint64_t>(height) * rowBytes,
        "block size is not height * rowbytes");
  Check(rowBytes == (static_cast<uint64_t>(width) * bitDepth * channels + 7) / 8, "rowbytes");
  Check(std::strcmp(pngmill::ColorTypeName(colorType), "unknown") != 0, "colour type");
  Check(std::strcmp(pngmill::InterlaceTypeName(png_get_interlace_type(png, info)), "unknown") != 0,
        "interlace method");

  // Bits after the last pixel of each row read 0.
  unsigned used = static_cast<unsigned>((static_cast<uint64_t>(width) * bitDepth * channels) % 8);
  if (used != 0) {
    png_byte unusedMask = static_cast<png_byte>(0xFF >> used);
    for (uint32_t y = 0; y < height; y++) {
      Check((image.pixels[(y + 1) * rowBytes - 1] & unusedMask) == 0, "unused bits set");
    }
  }

  volatile double sink = png_get_x_offset_pixels(png, info) + png_get_y_offset_pixels(png, info) +
                         png_get_x_pixels_per_meter(png, info) +
                         png_get_y_pixels_per_meter(png, info);
  png_timep time = nullptr;
  if (png_get_tIME(png, info, &time) != 0) {
    sink = sink + time->year + time->month + time->day + time->hour + time->minute + time->second;
  }
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0) {
    sink = sink + background->gray + background->red + background->green + background->blue +
           background->index;
  }
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) != 0) {
    Check(entries >= 1 && entries <= 256, "palette size");
    for (int i = 0; i < entries; i++)
      sink = sink + palette[i].red + palette[i].green + palette[i].blue;
  }
  double gamma = 0;
  if (png_get_gAMA(png, info, &gamma) != 0) sink = sink + gamma;
  (void)sink;
}

uint32_t ReadUint32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void FixChunkCrcs(std::vector<uint8_t>& bytes) {
  size_t at = 8;
  while (at + 12 <= bytes.size()) {
    uint32_t length = ReadUint32(&bytes[at]);
    if (length > bytes.size() - at - 12) break;
    uint32_t crc = static_cast<uint32_t>(crc32(0, &bytes[at + 4], length + 4));
    uint8_t* out = &bytes[at + 8 + length];
    out[0] = static_cast<uint8_t>(crc >> 24);
    out[1] = static_cast<uint8_t>(crc >> 16);
    out[2] = static_cast<uint8_t>(crc >> 8);
    out[3] = static_cast<uint8_t>(crc);
    at += 12 + size_t{length};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> fixed;
  if (size > 0 && (data[size - 1] & 1) != 0) {
    fixed.assign(data, data + size);
    FixChunkCrcs(fixed);
    data = fixed.data();
  }
  pngmill::DecodedPng image;
  const char* failure = pngmill::DecodePng(data, size, &image);
  if (failure != nullptr) {
    Check(IsDecoderMessage(failure), "unknown failure message");
    Check(image.readStruct == nullptr && image.pixels == nullptr, "output left after failure");
    return 0;
  }
  QueryProperties(image);
  std::free(image.pixels);
  png_destroy_read_struct(&image.readStruct, &image.infoStruct, nullptr);
  return 0;
}
