// PNG encoder core: rows of pixels in memory to the bytes of a PNG file in
// memory, through libpng's write interface.
//
// EncodeImage writes any PNG format: colour types 0 (grey, depths 1, 2, 4, 8,
// 16), 2 (RGB, 8, 16), 3 (palette, 1, 2, 4, 8), 4 (grey + alpha, 8, 16) and 6
// (RGBA, 8, 16), optionally Adam7-interlaced. The file holds the signature,
// IHDR, the ancillary chunks that were asked for, PLTE where needed, one or
// more IDAT chunks with the zlib stream of the filtered rows, and IEND. Every
// chunk is written before the image data, in libpng's order:
//   gAMA  image gamma in units of 1/100000
//   iCCP  an embedded ICC profile (name and zlib-compressed bytes)
//   sRGB  the image is in sRGB, with a rendering intent
//   PLTE  up to 256 RGB entries (required for palette images; a suggested
//         palette for RGB and RGBA)
//   tRNS  alphas of the first palette entries, or the one grey level or RGB
//         colour that is fully transparent
//   bKGD  a background colour: palette index, grey level or RGB
//   oFFs  image position, in pixels or micrometres
//   pHYs  pixel density per metre, or only an aspect ratio
//   tIME  time of the last change, UTC
//   tEXt, zTXt, iTXt  keyword and text, Latin-1 or (iTXt) UTF-8
// and, where the PNG format puts them: cICP and mDCV before PLTE, cLLI and
// eXIf before the image data (libpng 1.6 writes the first three as unknown
// chunks, eXIf itself). Chunks given as bytes (EncodeOptions::chunks) follow
// the chunks of their side of PLTE, or come after the image data.
// Row filters, IDAT sizes and zlib settings are libpng's unless set.
//
// EncodePng is the original 8-bit RGB / RGBA entry and writes exactly the
// files it always wrote (EncodeImage with the options it always used).
//
// No Node.js, V8 or NAN type appears here: the encoder runs on thread-pool
// threads and in the fuzz harness.
#ifndef PNGMILL_ENCODE_PNG_WRITE_H_
#define PNGMILL_ENCODE_PNG_WRITE_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pngmill {

using PngBytes = std::vector<uint8_t>;

extern const char kPngWriteInitFailed[];  // "Unable to initialize libpng for writing."
extern const char kPngInfoInitFailed[];   // "Unable to initialize libpng info struct."
extern const char kPngEncodeFailed[];     // "Error encoding PNG."
extern const char kPngTooLarge[];         // the file would exceed kMaxPngSize

// The longest file the encoder produces: the most a Node.js Buffer made
// through NAN may hold (1,073,741,823 bytes).
constexpr size_t kMaxPngSize = 0x3FFFFFFF;

// inputFormat value that, together with hasAlpha, marks premultiplied BGRA.
constexpr int32_t kInputPremultipliedBgra = 1;

// Whether `length` bytes hold width x height pixels of 4 (hasAlpha) or 3
// bytes. Never overflows, whatever the dimensions.
inline bool HoldsPixels(size_t length, uint32_t width, uint32_t height, bool hasAlpha) {
  const uint64_t count = static_cast<uint64_t>(width) * height;
  return count <= length / (hasAlpha ? 4u : 3u);
}

// Encodes `height` rows of `width` pixels, tightly packed, top row first, at
// `pixels` (which must hold width x height x (4 or 3) bytes; only read).
// hasAlpha: R, G, B, A bytes per pixel (colour type RGBA), else R, G, B. With
// hasAlpha and inputFormat == kInputPremultipliedBgra the bytes are B, G, R, A
// with premultiplied colour and are converted on the way. compressionLevel
// goes to zlib unchanged: 0 to 9, or -1 for zlib's default; anything else
// fails. Width and height must be 1 to 1,000,000 (libpng's default limit).
// Failures are thrown as one of the constant messages above (catch them as
// const char*); libpng prints its own "libpng error: ..." line first.
PngBytes EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, bool hasAlpha,
                   int32_t compressionLevel, int32_t inputFormat);

// Numbers are carried as int64_t, wide enough for any integer a caller can
// pass, so that a value out of range is refused rather than cut down to one
// that fits.

// A grey level, palette index (one value) or RGB colour (three values).
struct EncodeColour {
  int count = 0;  // 1 or 3; anything else is refused
  int64_t value[3] = {0, 0, 0};
};

struct EncodePlacement {  // pHYs (x, y per unit) and oFFs (x, y)
  int64_t x = 0;
  int64_t y = 0;
  int64_t unit = 0;
};

struct EncodeTime {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct EncodeIccProfile {
  std::string name;  // Latin-1 bytes
  std::vector<uint8_t> data;
};

constexpr int kTextPlain = 0;           // tEXt
constexpr int kTextCompressed = 1;      // zTXt
constexpr int kTextInternational = 2;   // iTXt
constexpr int kTextInternationalZ = 3;  // iTXt, compressed

struct EncodeText {
  int64_t type = kTextPlain;
  std::string keyword;            // Latin-1 bytes
  std::string text;               // Latin-1 (tEXt, zTXt) or UTF-8 (iTXt) bytes
  std::string language;           // iTXt only: ASCII letters, digits, '-'
  std::string translatedKeyword;  // iTXt only: UTF-8 bytes
};

// EncodeOptions::Chunk positions.
constexpr int64_t kChunkBeforePlte = 0;
constexpr int64_t kChunkBeforeIdat = 1;
constexpr int64_t kChunkAfterIdat = 2;

struct EncodeOptions {
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitDepth = 8;
  int64_t colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  // Bytes from the start of one row to the next; -1 for rowBytes.
  int64_t stride = -1;
  // B, G, R, A bytes with premultiplied colour (8-bit RGBA only).
  bool premultipliedBgra = false;
  int64_t level = 6;      // zlib: -1 (its default) to 9
  int64_t filter = 0;     // 0: libpng's choice; else PNG_FILTER_NONE ... PAETH bits
  int64_t strategy = -1;  // -1: libpng's choice; else Z_DEFAULT_STRATEGY to Z_RLE
  bool interlace = false;
  // Who writes the image data: kEngineLibpng, or kEngineFast (fast_png.h;
  // EncodeImage itself always writes with libpng).
  int64_t engine = 0;

  std::optional<std::vector<uint8_t>> palette;       // R, G, B per entry
  std::optional<std::vector<uint8_t>> paletteAlpha;  // tRNS of palette images
  std::optional<EncodeColour> transparentColour;     // tRNS of grey and RGB images
  std::optional<int64_t> gamma;
  std::optional<int64_t> srgbIntent;
  std::optional<EncodeIccProfile> iccProfile;
  std::optional<EncodeColour> background;
  std::optional<EncodePlacement> density;
  std::optional<EncodePlacement> offset;
  std::optional<EncodeTime> time;
  std::vector<EncodeText> text;
  // cICP: colour primaries, transfer function, matrix coefficients (0), full
  // range flag (0 or 1).
  std::optional<std::vector<int64_t>> cicp;
  struct MasteringDisplay {
    int64_t chromaticity[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // units of 0.00002
    int64_t maxLuminance = 0;                            // units of 0.0001 cd/m^2
    int64_t minLuminance = 0;
  };
  std::optional<MasteringDisplay> mdcv;
  struct ContentLight {
    int64_t maxCll = 0;  // units of 0.0001 cd/m^2
    int64_t maxFall = 0;
  };
  std::optional<ContentLight> clli;
  std::optional<std::vector<uint8_t>> exif;  // "MM" or "II" first

  // Chunks written as they are given, each on its side of PLTE and of the
  // image data, in this order: ancillary chunks only (the first letter
  // lower-case), none of the animation's.
  struct Chunk {
    std::string type;  // four ASCII letters
    std::vector<uint8_t> data;
    int64_t position = kChunkBeforePlte;
  };
  std::vector<Chunk> chunks;
  // Palette indices past the palette's end are written as they are (a
  // decoded file's own pixels), not refused.
  bool indicesAsStored = false;

  // The original entry's behaviour: width, height and level are left for
  // libpng and zlib to refuse, libpng prints "libpng error: ..." to standard
  // error, and every libpng failure is kPngEncodeFailed. Otherwise every
  // option is checked first and libpng's own message is kept, unprinted.
  bool libpngPrintsErrors = false;
};

constexpr int64_t kEngineLibpng = 0;
// The parallel engine: libpng writes the chunks before the image data, the
// engine's own filters and libdeflate, in strips on several threads, the
// image data (Adam7 too, pass by pass). Same filter choice per row as
// libpng; levels 0 to 9 (-1 is 6); no zlib strategies.
constexpr int64_t kEngineFast = 1;

// Why an encode failed: an option out of its range, a value or combination
// that is not allowed, or the encoder itself (libpng, zlib, memory, size).
enum class EncodeFault { kOutOfRange, kInvalidValue, kEncode };

struct EncodeError {
  EncodeFault fault;
  const char* constant;    // a constant message; kPngEncodeFailed for libpng's errors
  std::string libpngText;  // libpng's own message, when it was captured
  const char* message() const { return libpngText.empty() ? constant : libpngText.c_str(); }
};

// Bytes of one row as PNG lays them out: ceil(width * depth * channels / 8).
// 0 for a colour type that does not exist.
uint64_t RowBytes(int64_t width, int64_t bitDepth, int64_t colorType);

// Bytes from the start of one row to the next: options.stride, or the row's
// RowBytes when it is -1.
uint64_t RowStride(const EncodeOptions& options);

// Every check EncodeImage makes before it writes anything: nullptr when
// `options` and the `length` bytes at `rows` can be encoded, else the message
// (it names the option) and, in *fault, its kind. Of the rows only the
// palette indices are read, once everything else has passed.
const char* CheckEncodeOptions(const EncodeOptions& options, const uint8_t* rows, size_t length,
                               EncodeFault* fault);

// Encodes options.height rows at `rows` (`length` bytes, only read, never
// beyond). Rows are laid out as a decoder gives them: samples below 8 bits
// packed with the leftmost pixel in the high bits, 16-bit samples big-endian;
// the unused low bits of a row's last byte are ignored (written as 0). Runs
// CheckEncodeOptions first. Throws EncodeError.
PngBytes EncodeImage(const uint8_t* rows, size_t length, const EncodeOptions& options);

// The file's bytes from the signature to the last chunk before the image
// data, as EncodeImage would write them for `options` (already checked by
// CheckEncodeOptions). Throws EncodeError.
PngBytes WritePngHead(const EncodeOptions& options);

// Premultiplied B, G, R, A to straight R, G, B, A, n bytes (whole pixels)
// from `in` to `out`, which may be the same memory. A colour byte above its
// alpha saturates at 255; alpha 0 gives (0, 0, 0, 0).
void UnpremultiplyBgra(const uint8_t* in, uint8_t* out, size_t n);

// libpng callbacks of the write structure.
// Error function of EncodePng: returns at once; libpng then prints
// "libpng error: <message>" to standard error and jumps back to the
// encoder's recovery point.
void OnPngError(png_structp png, png_const_charp message);
// Error function of EncodeImage: keeps the message in the error pointer's
// buffer and jumps back to the encoder's recovery point, printing nothing.
void OnPngErrorCaptured(png_structp png, png_const_charp message);
// Warning function: warnings are dropped.
void OnPngWarning(png_structp png, png_const_charp message);
// Write function: appends to the output. Running out of memory, or passing
// kMaxPngSize, is raised as a libpng error.
void AppendPngData(png_structp png, png_bytep data, size_t length);
// User write transform: premultiplied B, G, R, A to straight R, G, B, A in
// libpng's copy of the row. A colour byte above its alpha (not valid
// premultiplied data) saturates at 255.
void UnpremultiplyBgraRow(png_structp png, png_row_infop rowInfo, png_bytep row);
// User write transform for depths below 8: clears the unused low bits of the
// row's last byte, so that whatever the caller's memory held there stays out
// of the file.
void ClearRowPadding(png_structp png, png_row_infop rowInfo, png_bytep row);

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_PNG_WRITE_H_
