/*
 * Checks the options for one PNG image and drives libpng to write it into memory. EncodeImage runs
 * CheckEncodeOptions, which returns the message of the first broken rule, and then
 * WriteWithLibpng, which converts the options into libpng's structures, runs the write in phases
 * and throws an EncodeError on failure. libpng reports errors by longjmp, so the vectors live in
 * WriteWithLibpng, while the functions that arm setjmp hold plain values. PngSink carries the
 * output, and the reason an append failed, from the write callback back to WriteWithLibpng.
 * WritePngHead takes the same path without the checks and stops before the image data, and
 * EncodePng adapts the path to 8-bit RGB, RGBA or premultiplied BGRA pixels.
 */
#include "encode/png_write.h"

#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace pngmill {

const char kPngWriteInitFailed[] = "Unable to initialize libpng for writing.";
const char kPngInfoInitFailed[] = "Unable to initialize libpng info struct.";
const char kPngEncodeFailed[] = "Error encoding PNG.";
// AppendPngData recognises this message by its address, so PngSink::failure must point at this
// array and not at a copy of the text.
const char kPngTooLarge[] = "The PNG file would be longer than 1073741823 bytes.";

namespace {

// Messages of CheckEncodeOptions; each names the option it is about.
const char kBadWidth[] = "options.width must be an integer from 1 to 1000000.";
const char kBadHeight[] = "options.height must be an integer from 1 to 1000000.";
const char kBadColorType[] = "options.colorType must be 0, 2, 3, 4 or 6.";
const char kBadBitDepth[] =
    "options.bitDepth must suit options.colorType: 1, 2, 4, 8 or 16 for 0; 8 or 16 for 2, 4 and 6; "
    "1, 2, 4 or 8 for 3.";
const char kBadPremultiplied[] =
    "options.premultipliedBgra needs options.colorType 6 and options.bitDepth 8.";
const char kBadLevel[] = "options.level must be an integer from -1 to 9.";
const char kBadFilter[] =
    "options.filter must be 0 or a mask of PNG_FILTER_NONE, SUB, UP, AVG and PAETH (bits 0x08 to "
    "0x80).";
const char kBadStrategy[] = "options.strategy must be an integer from -1 to 3.";
const char kBadStride[] = "options.stride must be at least the bytes of one row.";
const char kDataTooShort[] = "data must hold (height - 1) * stride + rowBytes bytes.";
const char kPaletteMissing[] = "options.palette is required for colorType 3.";
const char kPaletteOnGrey[] = "options.palette is not allowed for grey colour types.";
const char kBadPaletteSize[] = "options.palette must hold 3 bytes for each of 1 to 256 entries.";
const char kPaletteTooLong[] = "options.palette may hold at most 2^bitDepth entries.";
const char kIndexBeyondPalette[] = "data holds a palette index beyond the last palette entry.";
const char kTransparencyWithAlpha[] =
    "options.transparency is not allowed for colour types with alpha.";
const char kBadTransparencyShape[] =
    "options.transparency must be alphas for colorType 3, a number for 0, [r, g, b] for 2.";
const char kBadPaletteAlphas[] =
    "options.transparency must hold 1 to (palette entries) alphas for colorType 3.";
const char kBadTransparentSample[] = "options.transparency samples must be below 2^bitDepth.";
const char kBadGamma[] = "options.gamma must be an integer from 16 to 625000000.";
const char kGammaNotSrgb[] = "options.gamma must be 45455 together with options.srgb.";
const char kBadSrgb[] = "options.srgb must be an integer from 0 to 3.";
const char kSrgbAndIcc[] = "options.srgb and options.iccProfile cannot be given together.";
const char kBadIccName[] =
    "options.iccProfile.name must be 1 to 79 printable Latin-1 characters, without leading, "
    "trailing or repeated spaces.";
const char kIccTooLong[] = "options.iccProfile.data is longer than a PNG chunk can hold.";
const char kBadBackgroundShape[] =
    "options.background must be a number for colour types 0, 3 and 4, [r, g, b] for 2 and 6.";
const char kBadBackgroundIndex[] = "options.background must be an index below the palette entries.";
const char kBadBackgroundSample[] = "options.background samples must be below 2^bitDepth.";
const char kBadDensity[] =
    "options.density x and y must be integers from 0 to 2147483647, unit 0 or 1.";
const char kBadOffset[] =
    "options.offset x and y must be integers from -2147483647 to 2147483647, unit 0 or 1.";
const char kBadTime[] =
    "options.time must have year 0-65535, month 1-12, day 1-31, hour 0-23, minute 0-59, second "
    "0-60.";
const char kBadTextType[] = "options.text type must be an integer from 0 to 3.";
const char kBadTextKeyword[] =
    "options.text keyword must be 1 to 79 printable Latin-1 characters, without leading, trailing "
    "or repeated spaces.";
const char kTextHasNul[] = "options.text strings must not contain NUL.";
const char kBadTextLanguage[] =
    "options.text language may hold only ASCII letters, digits and '-'.";
const char kBadEngine[] = "options.engine must be 0 (libpng) or 1 (fast).";
const char kStrategyWithFastEngine[] =
    "options.strategy must be -1 with options.engine 1, which has no zlib strategies.";
const char kTextNotInternational[] =
    "options.text language and translatedKeyword are only allowed for types 2 and 3.";

const char kBadCicp[] =
    "options.cicp must be four integers from 0 to 255, matrix coefficients 0 and the full-range "
    "flag 0 or 1.";
const char kBadMdcv[] =
    "options.mdcv chromaticities must be integers from 0 to 65535 and luminances from 0 to "
    "2147483647.";
const char kBadClli[] = "options.clli maxCll and maxFall must be integers from 0 to 2147483647.";
const char kBadExif[] = "options.exif must start with \"MM\" or \"II\" and fit a PNG chunk.";
const char kBadChunkType[] =
    "options.chunks type must be four ASCII letters naming an ancillary chunk (the first letter "
    "lower-case), not acTL, fcTL or fdAT.";
const char kBadChunkPosition[] = "options.chunks position must be 0, 1 or 2.";
const char kChunkTooLong[] = "options.chunks data is longer than a PNG chunk can hold.";

// The chunks libpng 1.6 writes only as unknown ones.
const png_byte kColourChunkNames[] = {'c', 'I', 'C', 'P', 0,   'm', 'D', 'C',
                                      'V', 0,   'c', 'L', 'L', 'I', 0};

// How long a message of libpng's may be kept (its own are under 200 bytes).
constexpr size_t kLibpngTextSize = 256;

// The write structure's I/O pointer: the output and, when the write function
// stopped libpng itself, the message the encoder fails with.
struct PngSink {
  // Borrowed: it points at the output vector in WriteWithLibpng, which outlives the libpng calls.
  PngBytes* bytes;
  // Stays null until an append fails. It points at a constant array, so it can still be read after
  // the longjmp.
  const char* failure;
};

// What libpng is handed for the chunks, built before any setjmp is armed;
// libpng copies all of it into its info structure.
struct LibpngChunks {
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  // This and the next two stay zero when their option is absent. StartImage tests the option, not
  // these values, because zero is also a valid colour.
  png_color_16 transparent{};
  png_color_16 background{};
  png_time time{};
  // The string pointers lead into the EncodeOptions, which must stay alive and unchanged until
  // StartImage has handed them to libpng.
  std::vector<png_text> texts;
  // The entries of `unknown` point at the storage of these vectors, so they must not grow once
  // AddUnknown has seen them.
  std::vector<png_byte> cicp, mdcv, clli;
  std::vector<png_unknown_chunk> unknown;
  std::vector<png_unknown_chunk> late;  // after the image data
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ChunkTypeWritable(const std::string& type) {
  if (type.size() != 4) return false;
  for (const char c : type) {
    if (!IsLetter(c)) return false;
  }
  // Bit 0x20 tells lower case from upper case in an ASCII letter: 't' is 0x74 and 'T' is 0x54. A
  // lower-case first letter marks a chunk as ancillary, so a decoder that doesn't know it may skip
  // it.
  if ((type[0] & 0x20) == 0) return false;
  return type != "acTL" && type != "fcTL" && type != "fdAT";
}

// Returns 0 for an unknown colour type. CheckOptions uses that as its validity test, and it makes
// RowBytes return 0.
uint64_t Channels(int64_t colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 0;
  }
}

// Later code shifts by the depth and divides 8 by it, so a depth has to pass here before
// CheckChunks or IndicesInPalette sees it.
bool DepthAllowed(int64_t colorType, int64_t depth) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case PNG_COLOR_TYPE_PALETTE:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// Exactly the keywords libpng writes unchanged: 1 to 79 bytes of printable
// Latin-1 (32-126, 161-255), no space at either end and no two in a row.
// libpng would quietly rewrite anything else.
bool KeywordWritable(const std::string& keyword) {
  const size_t length = keyword.size();
  // Comes first because front() and back() are undefined on an empty string.
  if (length < 1 || length > 79) return false;
  if (keyword.front() == ' ' || keyword.back() == ' ') return false;
  for (size_t i = 0; i < length; ++i) {
    // char may be signed, and then a Latin-1 byte such as 0xE9 would compare as -23 and fail the
    // range test.
    const uint8_t byte = static_cast<uint8_t>(keyword[i]);
    if (!((byte >= 32 && byte <= 126) || byte >= 161)) return false;
    // i + 1 stays inside the keyword: the last character is known not to be a space, so the second
    // half of the test isn't reached there.
    if (byte == ' ' && keyword[i + 1] == ' ') return false;
  }
  return true;
}

bool HasNul(const std::string& bytes) {
  // Searches the whole stored length, because a std::string can hold a NUL. PrepareChunks passes
  // c_str() pointers, where "ab", NUL, "cd" would end after "ab".
  return std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

// An empty language passes, which leaves the language of a text entry unspecified.
bool LanguageWritable(const std::string& language) {
  for (const char c : language) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A grey level or R, G, B below 2^depth; the shape must suit the colour type.
const char* CheckColour(const EncodeColour& colour, int64_t colorType, int64_t depth,
                        const char* badShape, const char* badSample) {
  const bool rgb = colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA;
  // Grey, grey with alpha and palette images take one value, the two RGB types take three. The
  // count is checked before the values, so the loop below reads what the shape calls for.
  if (colour.count != (rgb ? 3 : 1)) return badShape;
  // Depth 1 gives a limit of 1, depth 8 gives 255 and depth 16 gives 65535.
  const int64_t limit = (int64_t{1} << depth) - 1;
  for (int i = 0; i < colour.count; ++i) {
    if (!InRange(colour.value[i], 0, limit)) return badSample;
  }
  return nullptr;
}

// Sets *fault ahead of each group of checks, so that a plain return of a message already carries
// the right kind. A new check must therefore look at which kind is in force where it is placed.
// After a null return *fault has no meaning. The colour type and depth must have been checked
// before the call.
const char* CheckChunks(const EncodeOptions& o, EncodeFault* fault) {
  const int64_t type = o.colorType;
  const bool grey = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA;
  const bool hasAlpha = type == PNG_COLOR_TYPE_GRAY_ALPHA || type == PNG_COLOR_TYPE_RGB_ALPHA;
  *fault = EncodeFault::kInvalidValue;
  // Stays 0 without a palette. For colour type 3 it is at least 1 after this block, and the alpha
  // and background checks below rely on that.
  size_t entries = 0;
  if (o.palette) {
    if (grey) return kPaletteOnGrey;
    if (o.palette->size() % 3 != 0 || o.palette->empty() || o.palette->size() > 3 * 256) {
      return kBadPaletteSize;
    }
    entries = o.palette->size() / 3;
    // The 2^bitDepth limit holds for indexed images alone: depth 2 allows 4 entries. With an RGB
    // type the palette is just a suggestion for viewers and may have up to 256.
    if (type == PNG_COLOR_TYPE_PALETTE && entries > (size_t{1} << o.bitDepth)) {
      return kPaletteTooLong;
    }
  } else if (type == PNG_COLOR_TYPE_PALETTE) {
    return kPaletteMissing;
  }

  if (o.paletteAlpha || o.transparentColour) {
    if (hasAlpha) return kTransparencyWithAlpha;
    if (type == PNG_COLOR_TYPE_PALETTE) {
      if (!o.paletteAlpha) return kBadTransparencyShape;
      // There may be fewer alphas than entries; PNG treats the entries without one as opaque.
      if (o.paletteAlpha->empty() || o.paletteAlpha->size() > entries) return kBadPaletteAlphas;
    } else {
      if (!o.transparentColour) return kBadTransparencyShape;
      const char* bad = CheckColour(*o.transparentColour, type, o.bitDepth, kBadTransparencyShape,
                                    kBadTransparentSample);
      if (bad != nullptr) {
        // The messages are compared by address, which works because CheckColour returns the very
        // pointer it was given. A sample that is too large is a range fault, a wrong shape an
        // invalid value.
        if (bad == kBadTransparentSample) *fault = EncodeFault::kOutOfRange;
        return bad;
      }
    }
  }

  if (o.gamma && !InRange(*o.gamma, 16, 625000000)) {
    *fault = EncodeFault::kOutOfRange;
    return kBadGamma;
  }
  if (o.srgbIntent) {
    if (!InRange(*o.srgbIntent, 0, 3)) {
      *fault = EncodeFault::kOutOfRange;
      return kBadSrgb;
    }
    if (o.iccProfile) return kSrgbAndIcc;
    // libpng keeps one gamma per image and refuses an sRGB chunk whose
    // gAMA disagrees; 45455 is the value sRGB images carry.
    if (o.gamma && *o.gamma != 45455) return kGammaNotSrgb;
  }
  if (o.iccProfile) {
    if (!KeywordWritable(o.iccProfile->name)) return kBadIccName;
    // libpng takes the length as 32 bits; its own checks do the rest.
    if (o.iccProfile->data.size() > 0x7FFFFFFF) return kIccTooLong;
  }

  if (o.background) {
    if (type == PNG_COLOR_TYPE_PALETTE) {
      if (o.background->count != 1) return kBadBackgroundShape;
      // With 4 entries the index may be 0 to 3. The subtraction is made in signed 64 bits, like
      // the value it is compared with.
      if (!InRange(o.background->value[0], 0, static_cast<int64_t>(entries) - 1)) {
        *fault = EncodeFault::kOutOfRange;
        return kBadBackgroundIndex;
      }
    } else {
      const char* bad =
          CheckColour(*o.background, type, o.bitDepth, kBadBackgroundShape, kBadBackgroundSample);
      if (bad != nullptr) {
        if (bad == kBadBackgroundSample) *fault = EncodeFault::kOutOfRange;
        return bad;
      }
    }
  }

  *fault = EncodeFault::kOutOfRange;
  if (o.density) {
    const EncodePlacement& d = *o.density;
    if (!InRange(d.x, 0, 0x7FFFFFFF) || !InRange(d.y, 0, 0x7FFFFFFF) || !InRange(d.unit, 0, 1)) {
      return kBadDensity;
    }
  }
  if (o.offset) {
    // -2^31 has no PNG form: libpng reads it back as 0.
    const EncodePlacement& d = *o.offset;
    if (!InRange(d.x, -0x7FFFFFFF, 0x7FFFFFFF) || !InRange(d.y, -0x7FFFFFFF, 0x7FFFFFFF) ||
        !InRange(d.unit, 0, 1)) {
      return kBadOffset;
    }
  }
  if (o.time) {
    const EncodeTime& t = *o.time;
    // Second 60 is allowed for a leap second, as in the PNG tIME chunk.
    if (!InRange(t.year, 0, 65535) || !InRange(t.month, 1, 12) || !InRange(t.day, 1, 31) ||
        !InRange(t.hour, 0, 23) || !InRange(t.minute, 0, 59) || !InRange(t.second, 0, 60)) {
      return kBadTime;
    }
  }
  for (const EncodeText& entry : o.text) {
    *fault = EncodeFault::kOutOfRange;
    // PrepareChunks uses the type as an index into a table of four, so nothing outside that range
    // may get past this test.
    if (!InRange(entry.type, kTextPlain, kTextInternationalZ)) return kBadTextType;
    *fault = EncodeFault::kInvalidValue;
    if (!KeywordWritable(entry.keyword)) return kBadTextKeyword;
    if (HasNul(entry.text) || HasNul(entry.language) || HasNul(entry.translatedKeyword)) {
      return kTextHasNul;
    }
    // The chunks for the two plain types have no field for a language or a translated keyword, so
    // these would be lost without notice.
    if (entry.type < kTextInternational &&
        (!entry.language.empty() || !entry.translatedKeyword.empty())) {
      return kTextNotInternational;
    }
    if (!LanguageWritable(entry.language)) return kBadTextLanguage;
  }
  *fault = EncodeFault::kOutOfRange;
  if (o.cicp) {
    const std::vector<int64_t>& c = *o.cicp;
    // The size test comes first, so c[0] to c[3] are read only when there are four values. The
    // matrix coefficients must be 0 because PNG stores RGB samples.
    if (c.size() != 4 || !InRange(c[0], 0, 255) || !InRange(c[1], 0, 255) || c[2] != 0 ||
        !InRange(c[3], 0, 1)) {
      return kBadCicp;
    }
  }
  if (o.mdcv) {
    for (const int64_t value : o.mdcv->chromaticity) {
      if (!InRange(value, 0, 65535)) return kBadMdcv;
    }
    if (!InRange(o.mdcv->maxLuminance, 0, 0x7FFFFFFF) ||
        !InRange(o.mdcv->minLuminance, 0, 0x7FFFFFFF)) {
      return kBadMdcv;
    }
  }
  if (o.clli &&
      (!InRange(o.clli->maxCll, 0, 0x7FFFFFFF) || !InRange(o.clli->maxFall, 0, 0x7FFFFFFF))) {
    return kBadClli;
  }
  if (o.exif) {
    *fault = EncodeFault::kInvalidValue;
    const std::vector<uint8_t>& e = *o.exif;
    // TIFF data, the content of an eXIf chunk, opens with its byte order: "MM" for big-endian,
    // "II" for little-endian. The size test guards both index reads.
    const bool order =
        e.size() >= 2 && ((e[0] == 'M' && e[1] == 'M') || (e[0] == 'I' && e[1] == 'I'));
    if (!order || e.size() > 0x7FFFFFFF) return kBadExif;
  }
  for (const EncodeOptions::Chunk& chunk : o.chunks) {
    *fault = EncodeFault::kInvalidValue;
    // Passing this test also means four letters followed by the string's NUL, the five bytes that
    // PrepareChunks and AddUnknown copy.
    if (!ChunkTypeWritable(chunk.type)) return kBadChunkType;
    *fault = EncodeFault::kOutOfRange;
    if (!InRange(chunk.position, kChunkBeforePlte, kChunkAfterIdat)) return kBadChunkPosition;
    if (chunk.data.size() > 0x7FFFFFFF) return kChunkTooLong;
  }
  return nullptr;
}

// PNG integers are big-endian, so the highest byte goes first: 0x01020304 becomes 1, 2, 3, 4. The
// cast keeps the low 8 bits of each shifted value, and CheckChunks has bounded the values to 31
// bits.
void PutBe32(std::vector<png_byte>* out, int64_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<png_byte>(value >> shift));
}

// The unknown chunks' data; `location` before PLTE or before the image data.
void AddUnknown(LibpngChunks* chunks, const char* name, const std::vector<png_byte>& data,
                png_byte location) {
  png_unknown_chunk chunk{};
  // Copies the four letters and the closing NUL, so `name` must have at least five readable bytes.
  std::memcpy(chunk.name, name, 5);
  // libpng copies the data and never writes through this pointer.
  chunk.data = const_cast<png_byte*>(data.data());
  // The size goes with a borrowed pointer: `data` must stay alive and in place until
  // png_set_unknown_chunks has copied it.
  chunk.size = data.size();
  chunk.location = location;
  chunks->unknown.push_back(chunk);
}

// checkRanges false: width, height and level are left for libpng and zlib.
const char* CheckOptions(const EncodeOptions& o, size_t length, bool checkRanges,
                         EncodeFault* fault) {
  *fault = EncodeFault::kOutOfRange;
  if (checkRanges && !InRange(o.width, 1, PNG_USER_WIDTH_MAX)) return kBadWidth;
  if (checkRanges && !InRange(o.height, 1, PNG_USER_HEIGHT_MAX)) return kBadHeight;
  // Whatever the caller skips, the sizes below must not overflow.
  if (!InRange(o.width, 0, 0xFFFFFFFF) || !InRange(o.height, 0, 0xFFFFFFFF)) return kBadWidth;
  *fault = EncodeFault::kInvalidValue;
  // The colour type and depth are settled before the row size is worked out, since RowBytes would
  // turn an unknown colour type into 0 and every stride would then pass.
  if (Channels(o.colorType) == 0) return kBadColorType;
  if (!DepthAllowed(o.colorType, o.bitDepth)) return kBadBitDepth;
  if (o.premultipliedBgra && (o.colorType != PNG_COLOR_TYPE_RGB_ALPHA || o.bitDepth != 8)) {
    return kBadPremultiplied;
  }
  *fault = EncodeFault::kOutOfRange;
  if (checkRanges && !InRange(o.level, -1, 9)) return kBadLevel;
  // Applies even when the range is left to zlib, because StartImage narrows the level to int and a
  // larger value would turn into a different level.
  if (!InRange(o.level, INT32_MIN, INT32_MAX)) return kBadLevel;
  if (o.filter != 0 && (o.filter & ~int64_t{PNG_ALL_FILTERS}) != 0) {
    *fault = EncodeFault::kInvalidValue;
    return kBadFilter;
  }
  // Z_RLE is 3, and -1 stands for no strategy given.
  if (!InRange(o.strategy, -1, Z_RLE)) return kBadStrategy;
  *fault = EncodeFault::kInvalidValue;
  if (o.engine != kEngineLibpng && o.engine != kEngineFast) return kBadEngine;
  if (o.engine == kEngineFast && o.strategy != -1) return kStrategyWithFastEngine;
  *fault = EncodeFault::kOutOfRange;

  const uint64_t rowBytes = RowBytes(o.width, o.bitDepth, o.colorType);
  const uint64_t stride = RowStride(o);
  // RowStride casts the stride to unsigned, which would make -2 a huge value that passes the
  // second test, so values below -1 are caught first. -1 itself means rows packed without gaps.
  if (o.stride < -1 || stride < rowBytes) return kBadStride;
  // Height 0 gets this far only when the range checks are off. It needs no data, and height - 1
  // would wrap to a huge number.
  if (o.height > 0) {
    // (height - 1) * stride + rowBytes, in 64 bits without wrapping.
    uint64_t needed;
    // The last row needs no padding after it: 3 rows of 10 bytes with a stride of 16 need 2 * 16 +
    // 10 = 42 bytes. The builtins report an overflow instead of a small wrapped result that would
    // pass the length test.
    if (__builtin_mul_overflow(static_cast<uint64_t>(o.height - 1), stride, &needed) ||
        __builtin_add_overflow(needed, rowBytes, &needed) || needed > length) {
      return kDataTooShort;
    }
  }
  return CheckChunks(o, fault);
}

// Whether every pixel of every row indexes one of `entries` palette entries.
// Only the first `width` samples of a row are indices.
bool IndicesInPalette(const uint8_t* rows, uint64_t stride, uint32_t width, uint32_t height,
                      int depth, size_t entries) {
  // With a full palette no index can be too large, so the pixels need not be read: 4 entries cover
  // every value at depth 2.
  if (entries >= (size_t{1} << depth)) return true;
  const int perByte = 8 / depth;
  const unsigned mask = (1u << depth) - 1;
  for (uint32_t y = 0; y < height; ++y) {
    // y is widened by the 64-bit stride, so the offset can't wrap at 32 bits. CheckOptions has
    // already shown that the last row lies within the data.
    const uint8_t* row = rows + y * stride;
    for (uint32_t x = 0; x < width; ++x) {
      // PNG packs the leftmost pixel into the highest bits. At depth 2, pixel 1 has shift 8 - 2 *
      // 2 = 4, which selects bits 5 and 4; pixel 3 has shift 0.
      const int shift = 8 - depth * (static_cast<int>(x % perByte) + 1);
      if (((row[x / perByte] >> shift) & mask) >= entries) return false;
    }
  }
  return true;
}

// Builds libpng's forms of the chunks; throws std::bad_alloc.
void PrepareChunks(const EncodeOptions& o, LibpngChunks* chunks) {
  if (o.palette) {
    const std::vector<uint8_t>& bytes = *o.palette;
    // Takes whole triples. CheckChunks has already refused a length that isn't a multiple of 3.
    for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
      chunks->palette.push_back(png_color{bytes[i], bytes[i + 1], bytes[i + 2]});
    }
  }
  if (o.paletteAlpha) chunks->alphas = *o.paletteAlpha;
  auto toColour16 = [&](const EncodeColour& colour, png_color_16* out) {
    // A single value fills both fields, because libpng reads `index` for palette images and `gray`
    // for grey ones. For a 16-bit grey the index keeps just the low byte, which is not used there.
    if (colour.count == 1) {
      out->gray = static_cast<png_uint_16>(colour.value[0]);
      out->index = static_cast<png_byte>(colour.value[0]);
    } else {
      out->red = static_cast<png_uint_16>(colour.value[0]);
      out->green = static_cast<png_uint_16>(colour.value[1]);
      out->blue = static_cast<png_uint_16>(colour.value[2]);
    }
  };
  if (o.transparentColour) toColour16(*o.transparentColour, &chunks->transparent);
  if (o.background) toColour16(*o.background, &chunks->background);
  if (o.time) {
    const EncodeTime& t = *o.time;
    chunks->time = png_time{static_cast<png_uint_16>(t.year), static_cast<png_byte>(t.month),
                            static_cast<png_byte>(t.day),     static_cast<png_byte>(t.hour),
                            static_cast<png_byte>(t.minute),  static_cast<png_byte>(t.second)};
  }
  // Indexed by the text type, so the order must match types 0 to 3: tEXt, zTXt, iTXt and
  // compressed iTXt.
  static const int kCompression[] = {PNG_TEXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt,
                                     PNG_ITXT_COMPRESSION_NONE, PNG_ITXT_COMPRESSION_zTXt};
  for (const EncodeText& entry : o.text) {
    png_text text{};
    text.compression = kCompression[entry.type];
    // libpng copies the strings and never writes through these pointers.
    text.key = const_cast<png_charp>(entry.keyword.c_str());
    text.text = const_cast<png_charp>(entry.text.c_str());
    text.text_length = entry.text.size();
    // The plain types leave both language pointers null, as the zeroed struct set them.
    if (entry.type >= kTextInternational) {
      text.lang = const_cast<png_charp>(entry.language.c_str());
      text.lang_key = const_cast<png_charp>(entry.translatedKeyword.c_str());
    }
    chunks->texts.push_back(text);
  }
  if (o.cicp) {
    for (const int64_t value : *o.cicp) chunks->cicp.push_back(static_cast<png_byte>(value));
  }
  if (o.mdcv) {
    for (const int64_t value : o.mdcv->chromaticity) {
      // Each chromaticity takes two bytes, high byte first: 15635 becomes 0x3D, 0x13. The values
      // go out in the order the options hold them, and the two luminances follow in four bytes
      // each.
      chunks->mdcv.push_back(static_cast<png_byte>(value >> 8));
      chunks->mdcv.push_back(static_cast<png_byte>(value));
    }
    PutBe32(&chunks->mdcv, o.mdcv->maxLuminance);
    PutBe32(&chunks->mdcv, o.mdcv->minLuminance);
  }
  if (o.clli) {
    PutBe32(&chunks->clli, o.clli->maxCll);
    PutBe32(&chunks->clli, o.clli->maxFall);
  }
  // Reserved first: the pointers into the vectors above stay put.
  chunks->unknown.reserve(3 + o.chunks.size());
  if (o.cicp) AddUnknown(chunks, "cICP", chunks->cicp, PNG_HAVE_IHDR);
  if (o.mdcv) AddUnknown(chunks, "mDCV", chunks->mdcv, PNG_HAVE_IHDR);
  if (o.clli) AddUnknown(chunks, "cLLI", chunks->clli, PNG_HAVE_PLTE);
  for (const EncodeOptions::Chunk& chunk : o.chunks) {
    // Chunks meant for after the image data are collected by the next loop, because they go to a
    // separate info structure. Both loops keep the order given in the options.
    if (chunk.position == kChunkAfterIdat) continue;
    AddUnknown(chunks, chunk.type.c_str(), chunk.data,
               chunk.position == kChunkBeforePlte ? PNG_HAVE_IHDR : PNG_HAVE_PLTE);
  }
  for (const EncodeOptions::Chunk& chunk : o.chunks) {
    if (chunk.position != kChunkAfterIdat) continue;
    png_unknown_chunk late{};
    std::memcpy(late.name, chunk.type.c_str(), 5);
    late.data = const_cast<png_byte*>(chunk.data.data());
    late.size = chunk.data.size();
    late.location = PNG_AFTER_IDAT;
    chunks->late.push_back(late);
  }
}

// Phase 1: output, zlib settings, header and chunks; nothing is written yet.
// libpng may longjmp back here: nothing with a destructor lives in this
// frame.
const char* StartImage(png_structp png, png_infop info, PngSink* sink, const EncodeOptions* o,
                       const LibpngChunks* chunks) {
  // setjmp returns 0 now and non-zero when libpng jumps back. Each phase arms its own, because a
  // jump into a function that has already returned is undefined.
  if (setjmp(png_jmpbuf(png))) return kPngEncodeFailed;
  // The sink becomes the I/O pointer that AppendPngData fetches back, so it must stay in place as
  // long as `png` can write.
  png_set_write_fn(png, sink, AppendPngData, nullptr);
  png_set_compression_level(png, static_cast<int>(o->level));
  // With -1 the call is left out and libpng chooses a strategy by itself, depending on whether the
  // rows are filtered.
  if (o->strategy != -1) png_set_compression_strategy(png, static_cast<int>(o->strategy));
  // Refuses a width or height of 0 or above 1,000,000 before any row table
  // is sized from them.
  png_set_IHDR(png, info, static_cast<png_uint_32>(o->width), static_cast<png_uint_32>(o->height),
               static_cast<int>(o->bitDepth), static_cast<int>(o->colorType),
               o->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Without a call libpng filters adaptively, or not at all for palette
  // images and depths below 8.
  if (o->filter != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, static_cast<int>(o->filter));
  // gAMA holds the gamma times 100000, so 45455 stands for 0.45455.
  if (o->gamma) png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(*o->gamma));
  if (o->srgbIntent) png_set_sRGB(png, info, static_cast<int>(*o->srgbIntent));
  if (o->iccProfile) {
    // An empty vector may have no storage; libpng ignores a null profile
    // silently, so it gets a real (too short) one to refuse.
    static const png_byte kNoProfile[1] = {0};
    const std::vector<uint8_t>& data = o->iccProfile->data;
    png_set_iCCP(png, info, o->iccProfile->name.c_str(), PNG_COMPRESSION_TYPE_BASE,
                 data.empty() ? kNoProfile : data.data(), static_cast<png_uint_32>(data.size()));
  }
  if (!chunks->palette.empty()) {
    png_set_PLTE(png, info, chunks->palette.data(), static_cast<int>(chunks->palette.size()));
  }
  if (o->paletteAlpha) {
    // Indexed images pass one alpha per palette entry, other types a single transparent colour.
    // The argument that doesn't apply is null or 0.
    png_set_tRNS(png, info, chunks->alphas.data(), static_cast<int>(chunks->alphas.size()),
                 nullptr);
  } else if (o->transparentColour) {
    png_set_tRNS(png, info, nullptr, 0, &chunks->transparent);
  }
  if (o->background) png_set_bKGD(png, info, &chunks->background);
  if (o->offset) {
    png_set_oFFs(png, info, static_cast<png_int_32>(o->offset->x),
                 static_cast<png_int_32>(o->offset->y), static_cast<int>(o->offset->unit));
  }
  if (o->density) {
    png_set_pHYs(png, info, static_cast<png_uint_32>(o->density->x),
                 static_cast<png_uint_32>(o->density->y), static_cast<int>(o->density->unit));
  }
  if (o->time) png_set_tIME(png, info, &chunks->time);
  if (!chunks->texts.empty()) {
    png_set_text(png, info, chunks->texts.data(), static_cast<int>(chunks->texts.size()));
  }
  if (!chunks->unknown.empty() || !chunks->late.empty()) {
    // libpng writes a chunk that is not safe to copy only when told to.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    // Each name in the table takes five bytes, its NUL included, and 3 is the number of names. A
    // name added to the table needs a higher count here.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kColourChunkNames, 3);
  }
  if (!chunks->unknown.empty()) {
    png_set_unknown_chunks(png, info, chunks->unknown.data(),
                           static_cast<int>(chunks->unknown.size()));
  }
  // Turns off libpng's own index check too, in line with CheckEncodeOptions, which skips its scan
  // for the same option.
  if (o->indicesAsStored) png_set_check_for_invalid_index(png, 0);
  if (o->exif) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(o->exif->size()),
                   const_cast<png_bytep>(o->exif->data()));
  }
  return nullptr;
}

// Phase 2: the whole file, signature to IEND. libpng may longjmp back here:
// nothing with a destructor lives in this frame.
const char* WriteImage(png_structp png, png_infop info, png_infop endInfo,
                       png_const_bytep const* rows, uint32_t height, bool interlace,
                       png_user_transform_ptr transform) {
  if (setjmp(png_jmpbuf(png))) return kPngEncodeFailed;
  // libpng runs the transform on its own copy of each row, after taking the pixels of an Adam7
  // pass and before filtering. The transforms may therefore work in place without changing the
  // caller's rows.
  if (transform != nullptr) png_set_write_user_transform_fn(png, transform);
  png_write_info(png, info);
  // Adam7: every pass is given every row; libpng takes the pass's pixels.
  const int passes = interlace ? png_set_interlace_handling(png) : 1;
  // zlib sees the level, and refuses a bad one, with the first row.
  for (int pass = 0; pass < passes; ++pass) {
    // Without interlacing this is a single run over the rows. With it the whole table is walked
    // once for each of the seven Adam7 passes, so the rows must stay readable until the last one.
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows[y]);
  }
  // The chunks after the image data come from an info structure of their
  // own: given the first one again, libpng would write some chunks twice.
  png_write_end(png, endInfo);
  return nullptr;
}

// The chunks after the image data, set on `endInfo`. libpng may longjmp back
// here: nothing with a destructor lives in this frame.
const char* SetLateChunks(png_structp png, png_infop endInfo, const LibpngChunks* chunks) {
  if (setjmp(png_jmpbuf(png))) return kPngEncodeFailed;
  // Each entry carries the location PNG_AFTER_IDAT, which makes png_write_end write it before
  // IEND.
  png_set_unknown_chunks(png, endInfo, chunks->late.data(), static_cast<int>(chunks->late.size()));
  return nullptr;
}

// The chunks before the image data, for the parallel engine. libpng may
// longjmp back here: nothing with a destructor lives in this frame.
const char* WriteHead(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return kPngEncodeFailed;
  // Needs `info` as StartImage has filled it. No row follows, so the output ends where the image
  // data would begin.
  png_write_info(png, info);
  return nullptr;
}

// The row table points into the caller's rows; nothing is copied.
bool BuildRowTable(std::vector<png_const_bytep>* rows, const uint8_t* data, uint32_t height,
                   uint64_t stride) {
  // The exception is turned into a result here, so that WriteWithLibpng can still release libpng's
  // structures before it throws.
  try {
    rows->resize(height);
  } catch (...) {
    return false;
  }
  // The stride may be larger than a row, so the table skips any padding between rows.
  for (uint32_t y = 0; y < height; ++y) (*rows)[y] = data + y * stride;
  return true;
}

// The one libpng write sequence, for checked options: the whole file from
// the rows, or (wholeFile false, rows unused) only the chunks before the
// image data, for the parallel engine. Only a whole file may have libpng
// print its errors, as EncodePng always did. Throws EncodeError.
PngBytes WriteWithLibpng(const EncodeOptions& options, bool wholeFile, const uint8_t* rows) {
  LibpngChunks chunks;
  try {
    // Done before libpng has allocated anything, so a failure here leaves nothing to release.
    PrepareChunks(options, &chunks);
  } catch (...) {
    throw EncodeError{EncodeFault::kEncode, kPngEncodeFailed, {}};
  }
  // Receives libpng's message through the error pointer. It stays empty when OnPngError is
  // installed or nothing fails.
  char libpngText[kLibpngTextSize] = {0};
  png_structp png =
      wholeFile && options.libpngPrintsErrors
          ? png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning)
          : png_create_write_struct(PNG_LIBPNG_VER_STRING, libpngText, OnPngErrorCaptured,
                                    OnPngWarning);
  if (png == nullptr) throw EncodeError{EncodeFault::kEncode, kPngWriteInitFailed, {}};
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw EncodeError{EncodeFault::kEncode, kPngInfoInitFailed, {}};
  }

  // The output, the sink and the row table live here and not in the phase functions, because a
  // longjmp doesn't run the destructors of the frames it leaves.
  PngBytes output;
  PngSink sink{&output, nullptr};
  std::vector<png_const_bytep> table;
  const char* failure = StartImage(png, info, &sink, &options, &chunks);
  if (failure == nullptr && !wholeFile) failure = WriteHead(png, info);
  if (failure == nullptr && wholeFile) {
    const uint32_t height = static_cast<uint32_t>(options.height);
    png_user_transform_ptr transform = nullptr;
    if (options.premultipliedBgra) transform = UnpremultiplyBgraRow;
    // Depths below 8 have one channel, so width * bitDepth is the number of bits in a row: 10
    // pixels at depth 1 leave 6 unused bits in the second byte. This can't displace the BGRA
    // transform, which CheckOptions allows at depth 8 only.
    if (options.bitDepth < 8 && (options.width * options.bitDepth) % 8 != 0) {
      transform = ClearRowPadding;
    }
    png_infop endInfo = nullptr;
    if (!chunks.late.empty()) {
      // Made only when there are late chunks; otherwise WriteImage gets null and png_write_end has
      // nothing extra to write.
      endInfo = png_create_info_struct(png);
      failure = endInfo == nullptr ? kPngEncodeFailed : SetLateChunks(png, endInfo, &chunks);
    }
    if (failure == nullptr) {
      failure =
          BuildRowTable(&table, rows, height, RowStride(options))
              ? WriteImage(png, info, endInfo, table.data(), height, options.interlace, transform)
              : kPngEncodeFailed;
    }
    // Releasing endInfo needs a live `png`, so it happens before png_destroy_write_struct, whether
    // or not the write succeeded.
    if (endInfo != nullptr) {
      png_free_data(png, endInfo, PNG_FREE_ALL, -1);
      png_destroy_info_struct(png, &endInfo);
    }
  }
  png_free_data(png, info, PNG_FREE_ALL, -1);
  png_destroy_write_struct(&png, &info);
  if (failure != nullptr) {
    // A message from the sink goes first, since it names the real cause. The text libpng captured
    // then merely repeats what AppendPngData passed to png_error, so it is left out.
    if (sink.failure != nullptr) throw EncodeError{EncodeFault::kEncode, sink.failure, {}};
    throw EncodeError{EncodeFault::kEncode, failure, libpngText};
  }
  return output;
}

// alpha must not be 0, and UnpremultiplyBgra handles that case itself. Colour 64 with alpha 128
// gives (16320 + 64) / 128 = 128. Colour 200 with alpha 100 gives 510, which is cut to 255.
inline uint8_t Unpremultiply(uint32_t colour, uint32_t alpha) {
  // Rounds to nearest, halves up. Valid premultiplied data has colour <= alpha
  // and stays within 255; anything above saturates rather than wrapping to a
  // dark value.
  const uint32_t straight = (colour * 255 + alpha / 2) / alpha;
  return static_cast<uint8_t>(straight > 255 ? 255 : straight);
}

}  // namespace

// Does nothing and returns, which sends libpng on to its default handler; that one prints the
// message to stderr and then jumps back to the armed setjmp.
void OnPngError(png_structp, png_const_charp) {}

// The error pointer must lead to a buffer of kLibpngTextSize bytes. A longer message is cut and
// still ends in NUL, and a null one becomes empty. The jump is made here, so libpng's default
// handler doesn't run and nothing is printed.
void OnPngErrorCaptured(png_structp png, png_const_charp message) {
  auto* text = static_cast<char*>(png_get_error_ptr(png));
  if (text != nullptr) std::snprintf(text, kLibpngTextSize, "%s", message ? message : "");
  png_longjmp(png, 1);
}

// Drops the warning and returns, so the write continues. Without a handler of its own libpng would
// print warnings to stderr.
void OnPngWarning(png_structp, png_const_charp) {}

void AppendPngData(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  PngBytes& bytes = *sink->bytes;
  // Subtracting avoids an overflow that adding the two lengths could cause. The difference can't
  // wrap, because this same test keeps the output within kMaxPngSize.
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

void UnpremultiplyBgra(const uint8_t* in, uint8_t* out, size_t n) {
  // Stops at the last whole pixel, so up to 3 leftover bytes would stay untouched.
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t alpha = in[i + 3];
    // All four bytes are read before any is written, because `in` and `out` may be the same row,
    // as in UnpremultiplyBgraRow. Writing red first would otherwise destroy blue.
    const uint8_t blue = in[i];
    const uint8_t green = in[i + 1];
    const uint8_t red = in[i + 2];
    out[i + 3] = static_cast<uint8_t>(alpha);
    // The colour of a fully transparent pixel can't be recovered and dividing by 0 is not
    // possible, so it becomes black.
    if (alpha == 0) {
      out[i] = out[i + 1] = out[i + 2] = 0;
      continue;
    }
    out[i] = Unpremultiply(red, alpha);
    out[i + 1] = Unpremultiply(green, alpha);
    out[i + 2] = Unpremultiply(blue, alpha);
  }
}

void UnpremultiplyBgraRow(png_structp, png_row_infop rowInfo, png_bytep row) {
  UnpremultiplyBgra(row, row, rowInfo->rowbytes);
}

// Clears the unused low bits in a row's last byte, so that the file doesn't depend on whatever the
// caller left there.
void ClearRowPadding(png_structp, png_row_infop rowInfo, png_bytep row) {
  // Uses the width libpng passes, because a row of an Adam7 pass has fewer pixels than the image.
  const size_t bits = static_cast<size_t>(rowInfo->width) * rowInfo->pixel_depth;
  if (bits % 8 == 0 || rowInfo->rowbytes == 0) return;
  // Keeps the used high bits. With 2 bits used, 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps
  // the top two.
  row[rowInfo->rowbytes - 1] &= static_cast<png_byte>(0xFF00 >> (bits % 8));
}

// Rounds up to whole bytes: 10 grey pixels at depth 1 give (10 + 7) / 8 = 2. A width or depth out
// of range gives 0, and so does an unknown colour type.
uint64_t RowBytes(int64_t width, int64_t bitDepth, int64_t colorType) {
  if (width < 0 || width > 0xFFFFFFFF || bitDepth < 1 || bitDepth > 16) return 0;
  // At most (2^32 - 1) * 16 * 4 bits: no overflow.
  return (static_cast<uint64_t>(width) * bitDepth * Channels(colorType) + 7) / 8;
}

uint64_t RowStride(const EncodeOptions& options) {
  // Other negative values would turn into huge strides here; CheckOptions refuses them.
  if (options.stride != -1) return static_cast<uint64_t>(options.stride);
  return RowBytes(options.width, options.bitDepth, options.colorType);
}

const char* CheckEncodeOptions(const EncodeOptions& options, const uint8_t* rows, size_t length,
                               EncodeFault* fault) {
  // With libpngPrintsErrors the range checks are off, so that a bad width, height or level reaches
  // libpng or zlib and fails there.
  if (const char* bad = CheckOptions(options, length, !options.libpngPrintsErrors, fault)) {
    return bad;
  }
  if (options.colorType != PNG_COLOR_TYPE_PALETTE || options.indicesAsStored) return nullptr;
  // Runs after CheckOptions has passed, which guarantees that the palette exists, that the depth
  // is 1, 2, 4 or 8 and that `rows` holds all the bytes this scan reads.
  if (IndicesInPalette(rows, RowStride(options), static_cast<uint32_t>(options.width),
                       static_cast<uint32_t>(options.height), static_cast<int>(options.bitDepth),
                       options.palette->size() / 3)) {
    return nullptr;
  }
  *fault = EncodeFault::kInvalidValue;
  return kIndexBeyondPalette;
}

PngBytes EncodeImage(const uint8_t* rows, size_t length, const EncodeOptions& options) {
  EncodeFault fault;
  if (const char* bad = CheckEncodeOptions(options, rows, length, &fault)) {
    throw EncodeError{fault, bad, {}};
  }
  return WriteWithLibpng(options, true, rows);
}

// Runs no checks, so the options must already have passed CheckEncodeOptions. Chunks with the
// position after the image data are not part of the result; the caller has to write them.
PngBytes WritePngHead(const EncodeOptions& options) {
  return WriteWithLibpng(options, false, nullptr);
}

PngBytes EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, bool hasAlpha,
                   int32_t compressionLevel, int32_t inputFormat) {
  EncodeOptions options;
  options.width = width;
  options.height = height;
  options.bitDepth = 8;
  options.colorType = hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  // The input format counts only when there is an alpha channel; three-byte pixels are taken as
  // RGB whatever it says.
  options.premultipliedBgra = hasAlpha && inputFormat == kInputPremultipliedBgra;
  options.level = compressionLevel;
  options.libpngPrintsErrors = true;
  // The callers checked that the pixels hold width x height pixels.
  const size_t length = static_cast<size_t>(width) * height * (hasAlpha ? 4 : 3);
  try {
    return EncodeImage(pixels, length, options);
  } catch (const EncodeError& error) {
    // Callers of this function catch the constant message itself, not an EncodeError, so the fault
    // kind and libpng's text are dropped here.
    throw error.constant;
  }
}

}  // namespace pngmill
