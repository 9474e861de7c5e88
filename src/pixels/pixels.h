// Rectangle copy, rectangle fill and canvas resize on pixel buffers.
//
// A pixel buffer holds `height` rows of `width` pixels, row 0 first, rows
// tightly packed. Its bytes per pixel B is the integer quotient
// length / (width * height), and the pixel at row r, column c starts at byte
// (r * width + c) * B. Pixel counts, sums of coordinates and byte offsets are
// formed in 64 bits here, so no argument combination wraps around.
//
// Every operation runs all of its checks before it writes its first byte and
// returns nullptr on success or one of the constant messages below; a refused
// call leaves every buffer exactly as it was. Whatever the arguments, no byte
// outside the given lengths is read or written.
//
// A fill colour is one unsigned 32-bit value per channel, with the bit depth of
// a channel sample. A channel spans C = ceil(bitDepth / 8) bytes, so a colour
// matches a pixel of B bytes when C >= 1, C divides B and it has B / C values.
// A value fills its channel with its low 8 * C bits, most significant byte
// first (the byte order of 16-bit samples in PNG rows); at bit depths 1 to 8
// that is one byte per value, value mod 256.
#ifndef PNGMILL_PIXELS_PIXELS_H_
#define PNGMILL_PIXELS_PIXELS_H_

#include <cstddef>
#include <cstdint>

namespace pngmill {

// The buffer length is not width * height whole pixels (or width * height is 0).
extern const char kSizeMismatch[];
// The colour does not have one value per channel at its bit depth.
extern const char kColorMismatch[];
extern const char kColorNotArray[];
extern const char kCopyOutsideSource[];
extern const char kCopyOutsideDestination[];
extern const char kCopyPastDestinationEnd[];
extern const char kFillOutsideImage[];
extern const char kResizeOutsideSource[];
extern const char kCanvasTooLarge[];
extern const char kCanvasAllocationFailed[];
extern const char kCanvasLengthWrong[];

// The largest canvas handed to the runtime: 2^30 - 1 bytes.
constexpr uint64_t kMaxCanvasBytes = 0x3FFFFFFF;

// A fill colour before its values are read: whether the argument is an array
// at all, and how many values it holds.
struct ColorShape {
  bool isArray = false;
  uint64_t count = 0;
};

// Copies the rectangle (sourceX, sourceY, width, height) of the source to
// (destX, destY) of the destination, which holds pixels of the source's B.
struct CopyArgs {
  uint32_t sourceWidth = 0;
  uint32_t sourceHeight = 0;
  uint32_t destWidth = 0;
  uint32_t sourceX = 0;
  uint32_t sourceY = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t destX = 0;
  uint32_t destY = 0;
};

// Sets the rectangle (x, y, width, height) of an image of imageWidth x
// imageHeight pixels to one colour.
struct FillArgs {
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitDepth = 0;
};

// A newWidth x newHeight canvas painted with the background colour, with the
// region (sourceX, sourceY, width, height) of the source placed at (destX,
// destY).
struct ResizeArgs {
  uint32_t sourceWidth = 0;
  uint32_t sourceHeight = 0;
  uint32_t newWidth = 0;
  uint32_t newHeight = 0;
  uint32_t destX = 0;
  uint32_t destY = 0;
  uint32_t sourceX = 0;
  uint32_t sourceY = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitDepth = 0;
};

// Checks, in order: a source pixel count of 0 (kSizeMismatch; any other
// source length is accepted, its remainder ignored), the rectangle inside the
// source, inside the destination width, and its last byte within destLength.
// Then moves one block per row, rows top to bottom; source and destination
// may be the same or overlapping memory.
const char* CopyRect(const uint8_t* source, size_t sourceLength, uint8_t* dest, size_t destLength,
                     const CopyArgs& args);

// The checks of FillRect that need no colour values, in order: the size check,
// the colour (not an array, then its count), the rectangle inside the image.
const char* CheckFillRect(size_t length, const FillArgs& args, ColorShape color);
// Runs CheckFillRect with the `count` values given, then fills.
const char* FillRect(uint8_t* data, size_t length, const FillArgs& args, const uint32_t* color,
                     size_t count);

// The checks of ResizeInto that need no colour values, in order: the size
// check on the source, the background colour (not an array, then its count),
// the region inside the source, the canvas size. On success *canvasBytes is
// the size of the canvas to allocate (it may be 0).
const char* CheckResize(size_t sourceLength, const ResizeArgs& args, ColorShape background,
                        size_t* canvasBytes);
// Runs CheckResize with the `count` values given and requires canvasLength to
// be the canvas size (kCanvasLengthWrong); then writes each byte of the
// canvas once: the region where it lands, clipped at the right and bottom
// edges of the canvas, and the background everywhere else. The canvas must
// not overlap the source. With canvasIsZero (a calloc block, whose large sizes
// come as untouched zero pages) a background of zero bytes is not painted.
const char* ResizeInto(const uint8_t* source, size_t sourceLength, const ResizeArgs& args,
                       const uint32_t* background, size_t count, uint8_t* canvas,
                       size_t canvasLength, bool canvasIsZero);

}  // namespace pngmill

#endif  // PNGMILL_PIXELS_PIXELS_H_
