// PNG encoder core: 8-bit RGB or RGBA pixels in memory to the bytes of a PNG
// file in memory, through libpng's write interface.
//
// The file holds the signature, IHDR (bit depth 8, colour type 2 or 6, no
// interlace), one or more IDAT chunks with the zlib stream of the filtered
// rows, and IEND; nothing else. Row filters, IDAT sizes and every zlib setting
// except the level are libpng's defaults.
//
// No Node.js, V8 or NAN type appears here: the encoder runs on thread-pool
// threads and in the fuzz harness. Failures are thrown as one of the constant
// messages below (catch them as const char*).
#ifndef PNGMILL_ENCODE_PNG_WRITE_H_
#define PNGMILL_ENCODE_PNG_WRITE_H_

#include <png.h>

#include <cstddef>
#include <cstdint>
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
PngBytes EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, bool hasAlpha,
                   int32_t compressionLevel, int32_t inputFormat);

// libpng callbacks of the write structure.
// Error function: returns at once; libpng then prints "libpng error: <message>"
// to standard error and jumps back to the encoder's recovery point.
void OnPngError(png_structp png, png_const_charp message);
// Warning function: warnings are dropped.
void OnPngWarning(png_structp png, png_const_charp message);
// Write function: appends to the output. Running out of memory, or passing
// kMaxPngSize, is raised as a libpng error.
void AppendPngData(png_structp png, png_bytep data, size_t length);
// User write transform: premultiplied B, G, R, A to straight R, G, B, A in
// libpng's copy of the row. A colour byte above its alpha (not valid
// premultiplied data) saturates at 255.
void UnpremultiplyBgraRow(png_structp png, png_row_infop rowInfo, png_bytep row);

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_PNG_WRITE_H_
