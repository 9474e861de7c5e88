// sources: src/decode/png_read.cc src/decode/png_text.cc src/decode/engine/text.cc
//
// Decodes arbitrary bytes with DecodePng, then asks libpng every question the
// image's properties ask, and frees everything. The input's last byte picks
// the options (the whole input is still the file):
//   bit 0     recompute the chunk CRCs first, so that mutations get past the
//             CRC checks into the chunk parsers and the image data
//   bits 1-2  format: 0 raw, 1 rgba8, 2 rgba16 (3 raw)
//   bit 3     headerOnly
//   bit 4     captureMessages
//   bit 5     readText
//   bit 6     pass a DecodeDetails even with both of those off
//   bit 7     decode again into caller blocks (PixelDestination) filled
//             with 0x00 and with 0xFF first, and once into a destination
//             that has no block
// Aborts on results that cannot be: a block whose size is not height *
// rowbytes, a row size that does not match the header or the format, an
// unknown message or failure kind, set bits after the last pixel of a row,
// an alpha other than opaque in a file with no alpha and no tRNS, text over
// the budget, warnings over their bounds, a caller's block whose bytes
// depend on what it held before (a byte libpng did not write), an outcome
// that differs with the destination.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

pngmill::DecodeOptions OptionsFrom(uint8_t tail) {
  pngmill::DecodeOptions options;
  unsigned format = (tail >> 1) & 3;
  options.format = format == 1   ? pngmill::PixelFormat::kRgba8
                   : format == 2 ? pngmill::PixelFormat::kRgba16
                                 : pngmill::PixelFormat::kRaw;
  options.headerOnly = (tail & 8) != 0;
  options.captureMessages = (tail & 16) != 0;
  options.readText = (tail & 32) != 0;
  return options;
}

bool Terminated(const char* text) {
  return strnlen(text, pngmill::kMaxMessageLength) < pngmill::kMaxMessageLength;
}

void CheckFailure(const char* failure, const pngmill::DecodeDetails& details) {
  using pngmill::DecodeFailure;
  Check(Terminated(details.error) && Terminated(details.sizeLimit), "unterminated message");
  switch (details.failure) {
    case DecodeFailure::kSignature:
      Check(failure == pngmill::kInvalidPngBuffer, "signature failure with another message");
      break;
    case DecodeFailure::kCorrupt:
      Check(failure == pngmill::kDecodeFailed && details.sizeLimit[0] == '\0', "corrupt");
      break;
    case DecodeFailure::kTooLarge:
      Check(failure == pngmill::kImageTooLarge ||
                (failure == pngmill::kDecodeFailed && details.sizeLimit[0] != '\0'),
            "too large");
      break;
    case DecodeFailure::kMemory:
      Check(failure == pngmill::kOutOfMemory || failure == pngmill::kCreateReadStructFailed ||
                failure == pngmill::kCreateInfoStructFailed,
            "memory");
      break;
    case DecodeFailure::kNone:
      Check(false, "failure without a kind");
  }
}

void CheckDetails(const pngmill::DecodeOptions& options, const pngmill::DecodeDetails& details) {
  Check(details.textBytes <= pngmill::kMaxTextBytes, "text budget counter");
  Check(details.text.size() <= pngmill::kMaxTextChunks, "text chunk count");
  if (!options.readText) Check(details.text.empty(), "text without readText");
  if (!options.captureMessages) Check(details.warnings.empty(), "warnings without capture");
  size_t kept = 0;
  for (const pngmill::TextChunk& text : details.text) {
    Check(!text.keyword.empty() && text.keyword.size() <= 79, "keyword length");
    if (!text.utf8) Check(text.language.empty() && text.translatedKeyword.empty(), "tEXt fields");
    kept += text.keyword.size() + text.language.size() + text.translatedKeyword.size() +
            text.text.size();
  }
  Check(kept <= details.textBytes, "text kept over the budget counter");
  Check(details.warnings.size() <= pngmill::kMaxWarnings, "warning count");
  for (const std::string& warning : details.warnings) {
    Check(warning.size() <= pngmill::kMaxMessageLength, "warning length");
  }
  const pngmill::ChunkInfo& chunks = details.chunks;
  if (chunks.palette) {
    Check(!chunks.palette->empty() && chunks.palette->size() % 3 == 0 &&
              chunks.palette->size() <= 768,
          "palette bytes");
  }
  if (chunks.paletteAlphas) Check(chunks.paletteAlphas->size() <= 256, "tRNS alphas");
  if (chunks.srgbIntent) Check(*chunks.srgbIntent >= 0 && *chunks.srgbIntent <= 3, "sRGB intent");
  if (!chunks.iccName) Check(chunks.iccProfile.empty(), "profile without iCCP");
}

// The rows' layout against the format asked for; every alpha opaque when the
// file has neither an alpha channel nor tRNS.
void CheckFormat(const pngmill::DecodeOptions& options, const pngmill::DecodedPng& image,
                 bool hasTransparency) {
  Check(image.fileColorType == 0 || image.fileColorType == 2 || image.fileColorType == 3 ||
            image.fileColorType == 4 || image.fileColorType == 6,
        "file colour type");
  if (options.headerOnly) {
    Check(image.pixels == nullptr && image.size == 0, "pixels with headerOnly");
    Check(image.bitDepth == image.fileBitDepth && image.colorType == image.fileColorType,
          "headerOnly layout");
    return;
  }
  if (options.format == pngmill::PixelFormat::kRaw) {
    Check(image.bitDepth == image.fileBitDepth && image.colorType == image.fileColorType,
          "raw layout");
    return;
  }
  const bool wide = options.format == pngmill::PixelFormat::kRgba16;
  const size_t sample = wide ? 2 : 1;
  Check(image.bitDepth == (wide ? 16 : 8) && image.colorType == PNG_COLOR_TYPE_RGB_ALPHA &&
            image.channels == 4,
        "RGBA layout");
  Check(image.rowBytes == static_cast<uint64_t>(image.width) * 4 * sample, "RGBA rowbytes");
  if ((image.fileColorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTransparency) {
    for (size_t at = 3 * sample; at < image.size; at += 4 * sample) {
      Check(image.pixels[at] == 0xFF && image.pixels[at + sample - 1] == 0xFF, "alpha not opaque");
    }
  }
}

// Filling a block touches every page of it, and the check below keeps two
// blocks alive. A block is only asked for once the image data can fill it
// (decode/image_data.h), which an input of the fuzz runs' largest size makes
// at most 17 MB; blocks past this size are refused all the same (as a caller
// out of memory would), and checked as such: within the runs' memory limit
// (scripts/fuzz.js), whatever a header claims.
constexpr size_t kMaxFilledBlock = size_t{64} << 20;

// A caller's block, filled with `fill` before libpng sees it; or none.
struct FilledBlock {
  uint8_t fill;
  bool refuse;
  std::vector<uint8_t> block;
  size_t calls;
  bool refused;
};

uint8_t* AllocateFilled(void* context, size_t size) {
  auto* filled = static_cast<FilledBlock*>(context);
  filled->calls++;
  filled->refused = filled->refuse || size > kMaxFilledBlock;
  if (filled->refused) return nullptr;
  filled->block.assign(size, filled->fill);
  return filled->block.data();
}

// The same decode into each kind of destination: the same outcome, the same
// bytes, whatever the block held before.
void CheckDestinations(const uint8_t* data, size_t size, const pngmill::DecodeOptions& options,
                       const char* failure, const pngmill::DecodedPng& image) {
  FilledBlock zeros{0x00, false, {}, 0, false};
  FilledBlock ones{0xFF, false, {}, 0, false};
  FilledBlock none{0x00, true, {}, 0, false};
  for (FilledBlock* filled : {&zeros, &ones, &none}) {
    pngmill::PixelDestination destination{AllocateFilled, filled};
    pngmill::DecodedPng again;
    pngmill::DecodeDetails details;
    const char* outcome = pngmill::DecodePng(data, size, options, &again, &details, &destination);
    Check(filled->calls <= 1, "the destination asked twice");
    if (filled->refused) {
      // A block is asked for after the header and before the rows: where a
      // success had one, or the rows failed, refusing it fails the decode
      // there; a header-only success and a failure before the rows never ask.
      if (failure == nullptr && image.pixels != nullptr) {
        Check(outcome == pngmill::kOutOfMemory, "a refused block without kOutOfMemory");
      } else if (filled->calls == 1) {
        Check(failure != nullptr && outcome == pngmill::kOutOfMemory,
              "a refused block without kOutOfMemory");
      } else {
        Check(outcome == failure, "a refused block changed the outcome");
      }
    } else {
      Check(outcome == failure, "the destination changed the outcome");
      if (outcome == nullptr) {
        Check(again.pixels == (image.pixels != nullptr ? filled->block.data() : nullptr),
              "pixels outside the destination's block");
        Check(!again.ownsPixels, "a destination's block owned by the decode");
        Check(again.size == image.size &&
                  (image.size == 0 || std::memcmp(again.pixels, image.pixels, image.size) == 0),
              "the pixels depend on the destination");
      }
    }
    if (outcome == nullptr) pngmill::FreeDecodedPng(&again);
  }
  if (failure == nullptr && !zeros.refused)
    Check(zeros.block == ones.block, "a byte of the block left as it was");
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
  const uint8_t tail = size > 0 ? data[size - 1] : 0;
  std::vector<uint8_t> fixed;
  if ((tail & 1) != 0) {
    fixed.assign(data, data + size);
    FixChunkCrcs(fixed);
    data = fixed.data();
  }
  const pngmill::DecodeOptions options = OptionsFrom(tail);
  const bool withDetails = options.captureMessages || options.readText || (tail & 64) != 0;
  pngmill::DecodeDetails details;
  pngmill::DecodedPng image;
  const char* failure =
      pngmill::DecodePng(data, size, options, &image, withDetails ? &details : nullptr);
  if (withDetails) CheckDetails(options, details);
  if ((tail & 128) != 0) CheckDestinations(data, size, options, failure, image);
  if (failure != nullptr) {
    Check(IsDecoderMessage(failure), "unknown failure message");
    Check(image.readStruct == nullptr && image.pixels == nullptr, "output left after failure");
    if (withDetails) CheckFailure(failure, details);
    return 0;
  }
  if (withDetails)
    Check(details.failure == pngmill::DecodeFailure::kNone, "failure kind on success");
  png_bytep alphas = nullptr;
  int alphaCount = 0;
  png_color_16p color = nullptr;
  // After an RGBA transform libpng reports the tRNS as consumed; the flag
  // itself stays.
  const bool hasTransparency =
      png_get_valid(image.readStruct, image.infoStruct, PNG_INFO_tRNS) != 0 ||
      png_get_tRNS(image.readStruct, image.infoStruct, &alphas, &alphaCount, &color) != 0;
  CheckFormat(options, image, hasTransparency);
  if (!options.headerOnly) QueryProperties(image);
  pngmill::FreeDecodedPng(&image);
  return 0;
}
