#include "decode/png_read.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decode/image_data.h"
#include "decode/png_text.h"
#include "decode/signature.h"

namespace pngmill {

const char kInvalidPngBuffer[] = "Invalid PNG buffer.";
const char kCreateReadStructFailed[] = "Could not create PNG read struct.";
const char kCreateInfoStructFailed[] = "Could not create PNG info struct.";
const char kDecodeFailed[] = "Error decoding PNG buffer.";
const char kImageTooLarge[] = "PNG image too large: its pixels would exceed 1073741823 bytes.";
const char kOutOfMemory[] = "Not enough memory to decode PNG buffer.";
const char kNotAPngFile[] = "Not a PNG file";
const char kPixelsTooLarge[] = "the image's pixels would exceed 1073741823 bytes";
const char kPixelsOutOfMemory[] = "out of memory for the image's pixels";
const char kLibpngSetupFailed[] = "out of memory setting up libpng";
const char kLibpngFailedSilently[] = "libpng refused the file";

namespace {

// libpng's allocator. A chunk whose length field claims gigabytes (an sCAL
// of 1.8 GB in a 99-byte file, say) makes libpng allocate and clear that
// much before it finds the data missing; refusing it here makes libpng skip
// the chunk with a warning or fail the decode instead. The same goes for a
// block that would take what libpng holds past kMaxLibpngLiveBytes.
//
// Each block carries its size in a header, so that the bytes libpng holds
// can be counted into the size_t that the structure's memory pointer names
// (none once the decode is over: then neither the count nor the total cap
// applies).
constexpr size_t kBlockHeader = alignof(std::max_align_t);
static_assert(sizeof(png_alloc_size_t) <= kBlockHeader, "the size fits the header");

png_voidp CappedMalloc(png_structp png, png_alloc_size_t size) {
  if (size > kMaxLibpngAllocation) return nullptr;
  auto* held = static_cast<size_t*>(png_get_mem_ptr(png));
  if (held != nullptr && size > kMaxLibpngLiveBytes - *held) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  if (held != nullptr) *held += size;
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

// Copies at most kMaxMessageLength - 1 bytes of `message` and a NUL.
void CopyMessage(char* to, const char* message) {
  size_t length = strnlen(message, kMaxMessageLength - 1);
  std::memcpy(to, message, length);
  to[length] = '\0';
}

// libpng's IHDR check warns of each limit it finds exceeded, then fails with
// "Invalid IHDR data"; these warnings tell a file too large for libpng from a
// damaged one.
bool IsSizeLimitWarning(const char* message) {
  return std::strstr(message, "exceeds user limit in IHDR") != nullptr ||
         std::strstr(message, "too large for this architecture") != nullptr;
}

// The captured-message handlers. Neither allocates in a way that can fail
// past it: the error goes into a fixed array, a warning that cannot be kept
// is counted.
void CaptureWarning(png_structp png, png_const_charp message) {
  auto* details = static_cast<DecodeDetails*>(png_get_error_ptr(png));
  if (message == nullptr) message = "";
  if (IsSizeLimitWarning(message) && details->sizeLimit[0] == '\0') {
    CopyMessage(details->sizeLimit, message);
  }
  if (details->warnings.size() >= kMaxWarnings) {
    details->droppedWarnings++;
    return;
  }
  try {
    details->warnings.emplace_back(message, strnlen(message, kMaxMessageLength));
  } catch (...) {
    details->droppedWarnings++;
  }
}

[[noreturn]] void CaptureError(png_structp png, png_const_charp message) {
  auto* details = static_cast<DecodeDetails*>(png_get_error_ptr(png));
  CopyMessage(details->error, message == nullptr ? "" : message);
  png_longjmp(png, 1);
}

// The phases below arm setjmp each: libpng may longjmp back into them, so
// they hold only pointers and integers, and everything they are given to fill
// lives in the caller's frame, which the jump does not cross.

// Up to the first IDAT. With a `textSink` the three text chunks go to
// ReadTextChunk; without one libpng skips them (after checking their CRC),
// so a file full of zTXt bombs costs nothing to an image that never shows
// its text.
const char* ReadHeader(png_structp png, png_infop info, BufferReader* reader,
                       DecodeDetails* textSink) {
  if (setjmp(png_jmpbuf(png))) return kDecodeFailed;
  png_set_read_fn(png, reader, ReadBufferData);
  png_set_sig_bytes(png, static_cast<int>(kPngSignatureSize));
  // libpng keeps every sPLT it reads, up to a thousand chunks of 8 MB, which
  // nothing here asks it for (the chunks reach the image from the module's
  // own walk): as an unknown chunk it is skipped after its CRC.
  static const png_byte kSuggestedPalette[] = "sPLT";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSuggestedPalette, 1);
  if (textSink != nullptr) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kTextChunkNames, kTextChunkCount);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kColourChunkNames, kColourChunkCount);
    png_set_read_user_chunk_fn(png, textSink, ReadTextChunk);
  } else {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kTextChunkNames, kTextChunkCount);
  }
  png_read_info(png, info);
  return nullptr;
}

// libpng's own transforms to RGBA of 8 or 16 bits.
const char* PrepareRgba(png_structp png, png_infop info, PixelFormat format) {
  if (setjmp(png_jmpbuf(png))) return kDecodeFailed;
  if (format == PixelFormat::kRgba16) {
    // Palette to RGB, tRNS to alpha, every depth to 16 (8 bits v to v * 257).
    png_set_expand_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  } else {
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    // Rounds to nearest, where png_set_strip_16 would cut the low byte.
    png_set_scale_16(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return nullptr;
}

const char* ReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return kDecodeFailed;
  // In raw mode, without png_read_update_info, this turns on interlace
  // handling itself: an Adam7 file is merged into full rows over seven passes.
  png_read_image(png, rows);
  return nullptr;
}

// The chunks before IDAT as the file stores them, read before any transform
// changes what the info struct reports. Single-field getters only: none of
// them can raise a libpng error, and no setjmp is armed here. May throw
// std::bad_alloc.
void CaptureChunks(png_structp png, png_infop info, ChunkInfo* chunks) {
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) != 0 && entries > 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(entries) * 3);
    for (int i = 0; i < entries; i++) {
      bytes[i * 3] = palette[i].red;
      bytes[i * 3 + 1] = palette[i].green;
      bytes[i * 3 + 2] = palette[i].blue;
    }
    chunks->palette = std::move(bytes);
  }
  png_bytep alphas = nullptr;
  int alphaCount = 0;
  png_color_16p transparent = nullptr;
  if (png_get_tRNS(png, info, &alphas, &alphaCount, &transparent) != 0) {
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) {
      if (alphas != nullptr && alphaCount > 0) {
        chunks->paletteAlphas = std::vector<uint8_t>(alphas, alphas + alphaCount);
      } else {
        chunks->paletteAlphas = std::vector<uint8_t>();
      }
    } else if (transparent != nullptr) {
      chunks->transparentColor = *transparent;
    }
  }
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma) != 0) chunks->gamma = gamma;
  int intent = 0;
  if (png_get_sRGB(png, info, &intent) != 0) chunks->srgbIntent = intent;
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0 && background != nullptr) {
    chunks->background = *background;
  }
  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0) {
    chunks->density = ChunkInfo::Pair{resX, resY, unit};
  }
  png_int_32 offX = 0, offY = 0;
  if (png_get_oFFs(png, info, &offX, &offY, &unit) != 0) {
    chunks->offset = ChunkInfo::Pair{offX, offY, unit};
  }
  png_timep time = nullptr;
  if (png_get_tIME(png, info, &time) != 0 && time != nullptr) chunks->time = *time;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0) {
    chunks->iccName = std::string(name != nullptr ? name : "");
    if (profile != nullptr) chunks->iccProfile.assign(profile, profile + profileLength);
  }
  png_bytep exif = nullptr;
  png_uint_32 exifLength = 0;
  if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0 && exif != nullptr) {
    chunks->exif = std::vector<uint8_t>(exif, exif + exifLength);
  }
}

DecodeFailure FailureOf(const char* message, const DecodeDetails* details) {
  if (message == kInvalidPngBuffer) return DecodeFailure::kSignature;
  if (message == kImageTooLarge) return DecodeFailure::kTooLarge;
  if (message == kDecodeFailed) {
    return details->sizeLimit[0] != '\0' ? DecodeFailure::kTooLarge : DecodeFailure::kCorrupt;
  }
  return DecodeFailure::kMemory;  // the structures, the row table, the pixels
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
  return DecodePng(bytes, length, DecodeOptions{}, out, nullptr);
}

namespace {

// What a decode whose image data could not fill the image found when it was
// read through after all (it never should: see image_data.h). DecodePng
// then decodes again without weighing the data.
const char kImageDataSufficed[] = "the image data filled the image";

// DecodePng, once. With `weighImageData`, a file whose image data cannot
// fill its rows is read through with every row going to one scratch row, so
// that libpng gives its verdict and its messages while no block is made.
const char* DecodeOnce(const uint8_t* bytes, size_t length, const DecodeOptions& options,
                       DecodedPng* out, DecodeDetails* details, const PixelDestination* destination,
                       bool weighImageData) {
  const char* failure = nullptr;
  *out = DecodedPng{};
  if (details != nullptr) {
    details->failure = DecodeFailure::kNone;
    details->error[0] = '\0';
    details->sizeLimit[0] = '\0';
  }
  const bool capture = details != nullptr && options.captureMessages;
  const bool readText = details != nullptr && options.readText;

  png_structp png = nullptr;
  png_infop info = nullptr;
  size_t held = 0;  // what libpng holds while this decode runs
  png_bytepp rows = nullptr;
  uint8_t* pixels = nullptr;
  size_t size = 0;
  if (!HasPngSignature(bytes, length)) {
    failure = kInvalidPngBuffer;
  } else {
    // Without capture, libpng's default handlers: its messages reach stderr.
    png = png_create_read_struct_2(
        PNG_LIBPNG_VER_STRING, capture ? details : nullptr, capture ? CaptureError : nullptr,
        capture ? CaptureWarning : nullptr, &held, CappedMalloc, CappedFree);
    if (png == nullptr) failure = kCreateReadStructFailed;
  }
  if (failure == nullptr) {
    info = png_create_info_struct(png);
    if (info == nullptr) failure = kCreateInfoStructFailed;
  }

  BufferReader reader{length, bytes, kPngSignatureSize};
  if (failure == nullptr) failure = ReadHeader(png, info, &reader, readText ? details : nullptr);
  unsigned filePixelBits = 0;
  if (failure == nullptr) {
    filePixelBits = unsigned{png_get_bit_depth(png, info)} * png_get_channels(png, info);
    out->fileBitDepth = png_get_bit_depth(png, info);
    out->fileColorType = png_get_color_type(png, info);
    out->interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
    if (details != nullptr) {
      try {
        CaptureChunks(png, info, &details->chunks);
        // Copied out: the rows need neither, and they count against
        // kMaxLibpngLiveBytes while the rows are read.
        png_free_data(png, info, PNG_FREE_ICCP | PNG_FREE_EXIF, -1);
      } catch (...) {
        failure = kOutOfMemory;
      }
    }
  }
  if (failure == nullptr && !options.headerOnly && options.format != PixelFormat::kRaw) {
    failure = PrepareRgba(png, info, options.format);
  }
  if (failure == nullptr) {
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->bitDepth = png_get_bit_depth(png, info);
    out->colorType = png_get_color_type(png, info);
    out->channels = png_get_channels(png, info);
    out->rowBytes = png_get_rowbytes(png, info);
  }
  if (failure == nullptr && !options.headerOnly) {
    // IHDR allows 2^31-1 rows, so the block size is formed in 64 bits.
    uint32_t height = out->height;
    uint64_t rowBytes = out->rowBytes;
    uint64_t total = rowBytes * height;
    if (total > kMaxPixelBytes || total == 0) {
      failure = total == 0 ? kDecodeFailed : kImageTooLarge;
    } else {
      size = static_cast<size_t>(total);
      rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * height));
      if (rows == nullptr) failure = kOutOfMemory;
    }
    // libpng has read the first IDAT's length and type, and stopped there.
    const bool dryRun =
        failure == nullptr && weighImageData &&
        !CanInflateTo(MeasureImageData(bytes, length, reader.position - 8).bytes,
                      FilteredBytes(out->width, out->height, filePixelBits, out->interlaced));
    if (dryRun) {
      uint8_t* scratch = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(rowBytes)));
      if (scratch == nullptr) {
        failure = kOutOfMemory;
      } else {
        for (uint32_t i = 0; i < height; i++) rows[i] = scratch;
        failure = ReadRows(png, rows);
        if (failure == nullptr) failure = kImageDataSufficed;
        std::free(scratch);
      }
    } else if (failure == nullptr) {
      pixels = destination != nullptr ? destination->allocate(destination->context, size)
                                      : static_cast<uint8_t*>(std::malloc(size));
      if (pixels == nullptr) failure = kOutOfMemory;
    }
    if (failure == nullptr) {
      for (uint32_t i = 0; i < height; i++) rows[i] = pixels + i * rowBytes;
      failure = ReadRows(png, rows);
    }
    if (failure == nullptr) {
      // libpng writes every byte of every row, or fails, except the bits
      // after the last pixel of a row at depths below 8, which it leaves as
      // they were: those alone are cleared, so that they read 0 and not old
      // heap data. Only once the rows are there: a page of the block is
      // first touched by the row libpng decodes into it, so a header that
      // claims a gigabyte over a few bytes of image data commits nothing.
      const unsigned usedBits = (uint64_t{out->width} * out->bitDepth * out->channels) % 8;
      if (usedBits != 0) {
        const uint8_t keep = static_cast<uint8_t>(0xFF00u >> usedBits);
        for (uint32_t i = 0; i < height; i++) rows[i][rowBytes - 1] &= keep;
      }
    }
  }
  std::free(rows);
  if (failure != nullptr) {
    if (destination == nullptr) std::free(pixels);
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    *out = DecodedPng{};
    if (details != nullptr && failure != kImageDataSufficed) {
      details->failure = FailureOf(failure, details);
    }
    return failure;
  }
  // The counter dies with this frame; later blocks go uncounted. The error
  // and warning pointers may die with the caller's details: back to libpng's
  // handlers, although only the getters run from now on.
  png_set_mem_fn(png, nullptr, CappedMalloc, CappedFree);
  if (capture) png_set_error_fn(png, nullptr, nullptr, nullptr);
  if (readText) png_set_read_user_chunk_fn(png, nullptr, nullptr);
  out->readStruct = png;
  out->infoStruct = info;
  out->pixels = pixels;
  out->size = size;
  out->ownsPixels = pixels != nullptr && destination == nullptr;
  out->libpngBytes = held;
  return nullptr;
}

}  // namespace

const char* DecodePng(const uint8_t* bytes, size_t length, const DecodeOptions& options,
                      DecodedPng* out, DecodeDetails* details,
                      const PixelDestination* destination) {
  const char* failure = DecodeOnce(bytes, length, options, out, details, destination, true);
  if (failure != kImageDataSufficed) return failure;
  if (details != nullptr) *details = DecodeDetails();
  return DecodeOnce(bytes, length, options, out, details, destination, false);
}

void ReleaseLibpng(DecodedPng* decoded) {
  if (decoded->readStruct != nullptr) {
    png_destroy_read_struct(&decoded->readStruct, &decoded->infoStruct, nullptr);
  }
  decoded->readStruct = nullptr;
  decoded->infoStruct = nullptr;
}

void FreeDecodedPng(DecodedPng* decoded) {
  ReleaseLibpng(decoded);
  if (decoded->ownsPixels) std::free(decoded->pixels);
  *decoded = DecodedPng{};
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
