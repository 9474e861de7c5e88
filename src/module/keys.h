// The property names that the entries read and write on every call, made
// once per environment (ModuleState::Key) as internalized strings. A name
// made afresh from a C string costs a UTF-8 decode and a string-table lookup
// each time; a decode result alone has 26 of them, which cost a small
// image's decode about as much as all of its other glue together.
#ifndef PNGMILL_MODULE_KEYS_H_
#define PNGMILL_MODULE_KEYS_H_

#include <cstddef>
#include <cstdint>

namespace pngmill {

// X(identifier, "name"): the decode result, its nested objects and the
// decode options.
#define PNGMILL_KEYS(X)                      \
  X(kWidth, "width")                         \
  X(kHeight, "height")                       \
  X(kBitDepth, "bitDepth")                   \
  X(kColorType, "colorType")                 \
  X(kChannels, "channels")                   \
  X(kRowBytes, "rowBytes")                   \
  X(kFileBitDepth, "fileBitDepth")           \
  X(kFileColorType, "fileColorType")         \
  X(kInterlaced, "interlaced")               \
  X(kData, "data")                           \
  X(kPalette, "palette")                     \
  X(kTransparency, "transparency")           \
  X(kGamma, "gamma")                         \
  X(kSrgb, "srgb")                           \
  X(kBackground, "background")               \
  X(kDensity, "density")                     \
  X(kOffset, "offset")                       \
  X(kTime, "time")                           \
  X(kText, "text")                           \
  X(kIccProfile, "iccProfile")               \
  X(kWarnings, "warnings")                   \
  X(kCicp, "cicp")                           \
  X(kMdcv, "mdcv")                           \
  X(kClli, "clli")                           \
  X(kExif, "exif")                           \
  X(kAnimation, "animation")                 \
  X(kChunks, "chunks")                       \
  X(kType, "type")                           \
  X(kPosition, "position")                   \
  X(kRead, "read")                           \
  X(kX, "x")                                 \
  X(kY, "y")                                 \
  X(kUnit, "unit")                           \
  X(kYear, "year")                           \
  X(kMonth, "month")                         \
  X(kDay, "day")                             \
  X(kHour, "hour")                           \
  X(kMinute, "minute")                       \
  X(kSecond, "second")                       \
  X(kKeyword, "keyword")                     \
  X(kLanguage, "language")                   \
  X(kTranslatedKeyword, "translatedKeyword") \
  X(kCompressed, "compressed")               \
  X(kName, "name")                           \
  X(kChromaticity, "chromaticity")           \
  X(kMaxLuminance, "maxLuminance")           \
  X(kMinLuminance, "minLuminance")           \
  X(kMaxCll, "maxCll")                       \
  X(kMaxFall, "maxFall")                     \
  X(kFrames, "frames")                       \
  X(kLoops, "loops")                         \
  X(kFormat, "format")                       \
  X(kHeaderOnly, "headerOnly")               \
  X(kEngine, "engine")                       \
  X(kPacked, "packed")                       \
  X(kCode, "code")

enum class K : uint8_t {
#define PNGMILL_KEY_ID(id, name) id,
  PNGMILL_KEYS(PNGMILL_KEY_ID)
#undef PNGMILL_KEY_ID
      kCount
};

constexpr size_t kKeyCount = static_cast<size_t>(K::kCount);

// The names, by K.
extern const char* const kKeyNames[kKeyCount];

}  // namespace pngmill

#endif  // PNGMILL_MODULE_KEYS_H_
