#include "decode/png_read.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "decode/signature.h"

namespace pngmill {

const char kInvalidPngBuffer[] = "Invalid PNG buffer.";
const char kCreateReadStructFailed[] = "Could not create PNG read struct.";
const char kCreateInfoStructFailed[] = "Could not create PNG info struct.";
const char kDecodeFailed[] = "Error decoding PNG buffer.";
const char kImageTooLarge[] = "PNG image too large: its pixels would exceed 1073741823 bytes.";
const char kOutOfMemory[] = "Not enough memory to decode PNG buffer.";

namespace {

// libpng's allocator. A chunk whose length field claims gigabytes (an sCAL
// of 1.8 GB in a 99-byte file, say) makes libpng allocate and clear that
// much before it finds the data missing; refusing it here makes libpng skip
// the chunk with a warning or fail the decode instead.
//
// Each block carries its size in a header, so that the bytes libpng holds
// can be counted into the size_t that the structure's memory pointer names
// (none once the decode is over).
constexpr size_t kBlockHeader = alignof(std::max_align_t);
static_assert(sizeof(png_alloc_size_t) <= kBlockHeader, "the size fits the header");

png_voidp CappedMalloc(png_structp png, png_alloc_size_t size) {
  if (size > kMaxLibpngAllocation) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  if (auto* held = static_cast<size_t*>(png_get_mem_ptr(png))) *held += size;
  return block + kBlockHeader;
}

void CappedFree(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  png_alloc_size_t blockSize;
  std::memcpy(&blockSize, block, sizeof blockSize);
  if (auto* held = static_cast<size_t*>(png_get_mem_ptr(png))) *held -= blockSize;
  std::free(block);
}

// The two phases below arm setjmp each: libpng may longjmp back into them,
// so they hold only pointers and integers, and everything they are given to
// fill lives in the caller's frame, which the jump does not cross.

const char* ReadHeader(png_structp png, png_infop info, BufferReader* reader) {
  if (setjmp(png_jmpbuf(png))) return kDecodeFailed;
  png_set_read_fn(png, reader, ReadBufferData);
  png_set_sig_bytes(png, static_cast<int>(kPngSignatureSize));
  png_read_info(png, info);
  return nullptr;
}

const char* ReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return kDecodeFailed;
  // Without png_read_update_info this turns on interlace handling itself:
  // an Adam7 file is merged into full rows over seven passes.
  png_read_image(png, rows);
  return nullptr;
}

}  // namespace

void ReadBufferData(png_structp png, png_bytep destination, size_t count) {
  auto* reader = static_cast<BufferReader*>(png_get_io_ptr(png));
  if (count > reader->length - reader->position) {
    png_error(png, "read past the end of the PNG buffer");
  }
  std::memcpy(destination, reader->bytes + reader->position, count);
  reader->position += count;
}

const char* DecodePng(const uint8_t* bytes, size_t length, DecodedPng* out) {
  *out = DecodedPng{};
  if (!HasPngSignature(bytes, length)) return kInvalidPngBuffer;

  // Default error and warning handlers: libpng's messages reach stderr.
  size_t held = 0;  // what libpng holds while this decode runs
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr,
                                             &held, CappedMalloc, CappedFree);
  if (png == nullptr) return kCreateReadStructFailed;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return kCreateInfoStructFailed;
  }

  BufferReader reader{length, bytes, kPngSignatureSize};
  png_bytepp rows = nullptr;
  uint8_t* pixels = nullptr;
  size_t size = 0;
  const char* failure = ReadHeader(png, info, &reader);
  if (failure == nullptr) {
    // IHDR allows 2^31-1 rows, so the block size is formed in 64 bits.
    uint32_t height = png_get_image_height(png, info);
    uint64_t rowBytes = png_get_rowbytes(png, info);
    uint64_t total = rowBytes * height;
    if (total > kMaxPixelBytes || total == 0) {
      failure = total == 0 ? kDecodeFailed : kImageTooLarge;
    } else {
      size = static_cast<size_t>(total);
      // Cleared, so that the bits after the last pixel of a row at depths
      // below 8, which libpng leaves alone, read 0 and not old heap data.
      // Large blocks come as fresh zero pages; otherwise the clearing costs
      // a few per cent of a decode.
      pixels = static_cast<uint8_t*>(std::calloc(size, 1));
      rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * height));
      if (pixels == nullptr || rows == nullptr) failure = kOutOfMemory;
    }
    if (failure == nullptr) {
      for (uint32_t i = 0; i < height; i++) rows[i] = pixels + i * rowBytes;
      failure = ReadRows(png, rows);
    }
  }
  std::free(rows);
  if (failure != nullptr) {
    std::free(pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    return failure;
  }
  // The counter dies with this frame; later blocks go uncounted.
  png_set_mem_fn(png, nullptr, CappedMalloc, CappedFree);
  out->readStruct = png;
  out->infoStruct = info;
  out->pixels = pixels;
  out->size = size;
  out->libpngBytes = held;
  return nullptr;
}

const char* ColorTypeName(png_byte colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      return "gray-scale";
    case PNG_COLOR_TYPE_RGB:
      return "rgb";
    case PNG_COLOR_TYPE_PALETTE:
      return "palette";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "gray-scale-alpha";
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return "rgba";
    default:
      return "unknown";
  }
}

const char* InterlaceTypeName(png_byte interlaceType) {
  switch (interlaceType) {
    case PNG_INTERLACE_NONE:
      return "none";
    case PNG_INTERLACE_ADAM7:
      return "adam7";
    default:
      return "unknown";
  }
}

}  // namespace pngmill
