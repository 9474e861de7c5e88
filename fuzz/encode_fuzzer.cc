// sources: src/encode/png_write.cc
//
// Drives EncodePng with the options taken from the input's last five bytes
// and the pixels from the rest, then reads every file it writes back through
// libpng's simplified API. A file that does not decode to the input (or, for
// premultiplied BGRA, to its straight RGBA conversion), or a failure the
// options do not explain, crashes on purpose.
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decode/signature.h"
#include "encode/png_write.h"

namespace {

constexpr size_t kOptionBytes = 5;
constexpr uint32_t kMaxSide = 64;

// The straight RGBA value of one premultiplied colour byte, written out
// independently of the encoder's transform.
uint8_t Straight(uint8_t colour, uint8_t alpha) {
  if (alpha == 0) return 0;
  const unsigned value = (colour * 255u + alpha / 2u) / alpha;
  return value > 255 ? 255 : static_cast<uint8_t>(value);
}

std::vector<uint8_t> Expected(const uint8_t* pixels, size_t count, bool hasAlpha, bool bgra) {
  const size_t bpp = hasAlpha ? 4 : 3;
  std::vector<uint8_t> out(pixels, pixels + count * bpp);
  if (!bgra) return out;
  for (size_t i = 0; i < count * 4; i += 4) {
    const uint8_t b = pixels[i], g = pixels[i + 1], r = pixels[i + 2], a = pixels[i + 3];
    out[i] = Straight(r, a);
    out[i + 1] = Straight(g, a);
    out[i + 2] = Straight(b, a);
    out[i + 3] = a;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kOptionBytes) return 0;
  const uint8_t* options = data + size - kOptionBytes;
  const size_t pixelBytes = size - kOptionBytes;
  const uint32_t width = options[0] % (kMaxSide + 1);  // 0 is refused by libpng
  const uint32_t height = options[1] % (kMaxSide + 1);
  const int32_t level = static_cast<int32_t>(options[2] % 13) - 1;  // -1 to 11
  const bool hasAlpha = options[3] & 1;
  const int32_t inputFormat = options[4] % 3;
  if (!pngmill::HoldsPixels(pixelBytes, width, height, hasAlpha)) return 0;

  const bool valid = width > 0 && height > 0 && level <= 9;
  pngmill::PngBytes file;
  try {
    file = pngmill::EncodePng(data, width, height, hasAlpha, level, inputFormat);
  } catch (const char* message) {
    if (valid || std::strcmp(message, pngmill::kPngEncodeFailed) != 0) abort();
    return 0;
  }
  if (!valid) abort();
  if (!pngmill::HasPngSignature(file.data(), file.size())) abort();

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) abort();
  if (image.width != width || image.height != height) abort();
  image.format = hasAlpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) abort();
  const bool bgra = hasAlpha && inputFormat == pngmill::kInputPremultipliedBgra;
  if (decoded != Expected(data, static_cast<size_t>(width) * height, hasAlpha, bgra)) abort();
  return 0;
}
