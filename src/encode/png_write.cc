#include "encode/png_write.h"

#include <csetjmp>

namespace pngmill {

const char kPngWriteInitFailed[] = "Unable to initialize libpng for writing.";
const char kPngInfoInitFailed[] = "Unable to initialize libpng info struct.";
const char kPngEncodeFailed[] = "Error encoding PNG.";
const char kPngTooLarge[] = "The PNG file would be longer than 1073741823 bytes.";

namespace {

// The write structure's I/O pointer: the output and, when the write function
// stopped libpng itself, the message the encoder fails with.
struct PngSink {
  PngBytes* bytes;
  const char* failure;
};

// Phase 1: output, level and header. libpng may longjmp back here: nothing
// with a destructor lives in this frame.
const char* StartImage(png_structp png, png_infop info, PngSink* sink, uint32_t width,
                       uint32_t height, int colorType, int32_t compressionLevel) {
  if (setjmp(png_jmpbuf(png))) return kPngEncodeFailed;
  png_set_write_fn(png, sink, AppendPngData, nullptr);
  png_set_compression_level(png, compressionLevel);
  // Refuses a width or height of 0 or above 1,000,000 before any row table
  // is sized from them.
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  return nullptr;
}

// Phase 2: the whole file, signature to IEND. libpng may longjmp back here:
// nothing with a destructor lives in this frame.
const char* WriteImage(png_structp png, png_infop info, png_const_bytep const* rows,
                       uint32_t height, bool unpremultiply) {
  if (setjmp(png_jmpbuf(png))) return kPngEncodeFailed;
  if (unpremultiply) png_set_write_user_transform_fn(png, UnpremultiplyBgraRow);
  png_write_info(png, info);
  // zlib sees the level, and refuses a bad one, with the first row.
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows[y]);
  png_write_end(png, nullptr);
  return nullptr;
}

// The row table points into the caller's pixels; nothing is copied.
bool BuildRowTable(std::vector<png_const_bytep>* rows, const uint8_t* pixels, uint32_t height,
                   size_t stride) {
  try {
    rows->resize(height);
  } catch (...) {
    return false;
  }
  for (uint32_t y = 0; y < height; ++y) (*rows)[y] = pixels + y * stride;
  return true;
}

inline uint8_t Unpremultiply(uint32_t colour, uint32_t alpha) {
  // Rounds to nearest, halves up. Valid premultiplied data has colour <= alpha
  // and stays within 255; anything above saturates rather than wrapping to a
  // dark value.
  const uint32_t straight = (colour * 255 + alpha / 2) / alpha;
  return static_cast<uint8_t>(straight > 255 ? 255 : straight);
}

}  // namespace

void OnPngError(png_structp, png_const_charp) {}

void OnPngWarning(png_structp, png_const_charp) {}

void AppendPngData(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  PngBytes& bytes = *sink->bytes;
  if (length > kMaxPngSize - bytes.size()) {
    sink->failure = kPngTooLarge;
  } else {
    try {
      bytes.insert(bytes.end(), data, data + length);
    } catch (...) {
      sink->failure = kPngEncodeFailed;
    }
  }
  // png_error longjmps: only once the catch block has ended, so that no C++
  // exception state is skipped, and never as an exception through libpng.
  if (sink->failure == kPngTooLarge) png_error(png, "PNG output exceeds 1073741823 bytes");
  if (sink->failure != nullptr) png_error(png, "out of memory for the PNG output");
}

void UnpremultiplyBgraRow(png_structp, png_row_infop rowInfo, png_bytep row) {
  const size_t rowBytes = rowInfo->rowbytes;
  for (size_t i = 0; i + 4 <= rowBytes; i += 4) {
    const uint32_t alpha = row[i + 3];
    if (alpha == 0) {
      row[i] = row[i + 1] = row[i + 2] = 0;
      continue;
    }
    const uint8_t blue = row[i];
    const uint8_t green = row[i + 1];
    const uint8_t red = row[i + 2];
    row[i] = Unpremultiply(red, alpha);
    row[i + 1] = Unpremultiply(green, alpha);
    row[i + 2] = Unpremultiply(blue, alpha);
  }
}

PngBytes EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, bool hasAlpha,
                   int32_t compressionLevel, int32_t inputFormat) {
  const int colorType = hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  // Only used once libpng has accepted width (at most 1,000,000).
  const size_t stride = static_cast<size_t>(hasAlpha ? 4 : 3) * width;

  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (png == nullptr) throw kPngWriteInitFailed;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw kPngInfoInitFailed;
  }

  PngBytes output;
  PngSink sink{&output, nullptr};
  std::vector<png_const_bytep> rows;
  const char* failure = StartImage(png, info, &sink, width, height, colorType, compressionLevel);
  if (failure == nullptr && !BuildRowTable(&rows, pixels, height, stride)) {
    failure = kPngEncodeFailed;
  }
  if (failure == nullptr) {
    const bool unpremultiply = hasAlpha && inputFormat == kInputPremultipliedBgra;
    failure = WriteImage(png, info, rows.data(), height, unpremultiply);
  }
  if (failure != nullptr) {
    png_destroy_write_struct(&png, &info);
    throw sink.failure != nullptr ? sink.failure : failure;
  }
  png_free_data(png, info, PNG_FREE_ALL, -1);
  png_destroy_write_struct(&png, &info);
  return output;
}

}  // namespace pngmill
