#include "pixels/pixels.h"

#include <algorithm>
#include <cstring>

namespace pngmill {

const char kSizeMismatch[] = "Width and height do not match buffer size.";
const char kColorMismatch[] = "Fill color doesn't match expected color type.";
const char kColorNotArray[] = "Fill color must be an array with one number per channel.";
const char kCopyOutsideSource[] = "Copy rectangle lies outside the source image.";
const char kCopyOutsideDestination[] = "Copy rectangle lies outside the destination width.";
const char kCopyPastDestinationEnd[] =
    "Copy rectangle lands past the end of the destination buffer.";
const char kFillOutsideImage[] = "Fill rectangle lies outside the image.";
const char kResizeOutsideSource[] = "Resize region lies outside the source image.";
const char kCanvasTooLarge[] = "Canvas would exceed 1073741823 bytes.";
const char kCanvasAllocationFailed[] = "Canvas could not be allocated.";
const char kCanvasLengthWrong[] = "Canvas length does not match the canvas size.";

namespace {

// Patterns are doubled up to this many bytes, then copied on in blocks of
// that size, which stay in cache.
constexpr size_t kReplicateBlock = 64 * 1024;

// What the checks of a fill or a resize establish: B, and the bytes per
// channel C of its colour.
struct PixelLayout {
  uint64_t bpp = 0;
  uint64_t c = 0;
};

// B of a buffer that must hold exactly width x height pixels.
const char* ExactBytesPerPixel(uint64_t length, uint32_t width, uint32_t height, uint64_t* bpp) {
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels == 0 || length % pixels != 0) return kSizeMismatch;
  *bpp = length / pixels;
  return nullptr;
}

// Bytes per channel C of a colour that must have one value per channel of a
// B-byte pixel. A real quotient B / C: C must divide B.
const char* CheckColor(ColorShape color, uint32_t bitDepth, uint64_t bpp,
                       uint64_t* bytesPerChannel) {
  if (!color.isArray) return kColorNotArray;
  const uint64_t c = (uint64_t{bitDepth} + 7) / 8;
  if (c == 0 || bpp % c != 0 || color.count != bpp / c) return kColorMismatch;
  *bytesPerChannel = c;
  return nullptr;
}

// Writes one pixel of `channels` values, each spread over `c` bytes, most
// significant byte first; bytes above a value's 32 bits are 0.
void WritePixel(uint8_t* pixel, const uint32_t* color, uint64_t channels, uint64_t c) {
  for (uint64_t ch = 0; ch < channels; ++ch) {
    const uint32_t value = color[ch];
    uint64_t byte = 0;
    if (c > 4) {
      std::memset(pixel, 0, c - 4);
      byte = c - 4;
    }
    for (; byte < c; ++byte) pixel[byte] = static_cast<uint8_t>(value >> (8 * (c - 1 - byte)));
    pixel += c;
  }
}

// Repeats the first `unit` bytes at p until p holds `total` bytes of them:
// memset when the unit is one repeated byte, otherwise block copies that
// double the filled part (each copy starts at a whole number of units).
void Replicate(uint8_t* p, size_t unit, size_t total) {
  if (total <= unit) return;
  if (std::all_of(p + 1, p + unit, [p](uint8_t b) { return b == p[0]; })) {
    std::memset(p + unit, p[0], total - unit);
    return;
  }
  size_t filled = unit;
  while (filled < total && filled < kReplicateBlock) {
    const size_t n = std::min(filled, total - filled);
    std::memcpy(p + filled, p, n);
    filled += n;
  }
  const size_t block = filled;
  while (filled < total) {
    const size_t n = std::min(block, total - filled);
    std::memcpy(p + filled, p, n);
    filled += n;
  }
}

// Whether a colour writes only zero bytes: a value fills its channel with
// its low 8 * C bits (all 32 of them when C >= 4).
bool IsZeroColor(const uint32_t* color, uint64_t channels, uint64_t c) {
  const uint32_t mask = c >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * c)) - 1;
  for (uint64_t ch = 0; ch < channels; ++ch) {
    if ((color[ch] & mask) != 0) return false;
  }
  return true;
}

// Paints `total` bytes (whole pixels) at p with the colour, each byte once:
// the start copied from `pattern`, an earlier run of `patternBytes` painted
// bytes (whole pixels), when there is one, else one pixel written in place;
// then doubled up to the end.
void PaintRun(uint8_t* p, size_t total, const uint32_t* color, uint64_t channels, uint64_t c,
              const uint8_t* pattern, size_t patternBytes) {
  const size_t bpp = static_cast<size_t>(channels * c);
  size_t unit = bpp;
  if (pattern != nullptr) {
    // A block that stays in cache is enough to double from.
    unit = std::min(total, patternBytes);
    if (unit > kReplicateBlock) unit = std::max(bpp, kReplicateBlock / bpp * bpp);
    std::memcpy(p, pattern, unit);
  } else {
    WritePixel(p, color, channels, c);
  }
  Replicate(p, unit, total);
}

}  // namespace

const char* CopyRect(const uint8_t* source, size_t sourceLength, uint8_t* dest, size_t destLength,
                     const CopyArgs& a) {
  const uint64_t pixels = uint64_t{a.sourceWidth} * a.sourceHeight;
  if (pixels == 0) return kSizeMismatch;
  // The remainder of the source length is ignored: B is the integer quotient.
  const uint64_t bpp = sourceLength / pixels;
  if (uint64_t{a.sourceX} + a.width > a.sourceWidth ||
      uint64_t{a.sourceY} + a.height > a.sourceHeight) {
    return kCopyOutsideSource;
  }
  const uint64_t rowEnd = uint64_t{a.destX} + a.width;  // in pixels, within a destination row
  if (rowEnd > a.destWidth) return kCopyOutsideDestination;
  if (a.width == 0 || a.height == 0 || bpp == 0) return nullptr;

  // The last byte written ends at ((destY + height - 1) * destWidth + rowEnd) * B.
  // destWidth >= rowEnd > 0 here; compare in whole pixels to stay inside 64 bits.
  const uint64_t capacity = destLength / bpp;
  const uint64_t lastRow = uint64_t{a.destY} + a.height - 1;
  if (rowEnd > capacity || lastRow > (capacity - rowEnd) / a.destWidth) {
    return kCopyPastDestinationEnd;
  }

  const size_t rowBytes = static_cast<size_t>(a.width * bpp);
  const uint64_t sourceStride = a.sourceWidth * bpp;
  const uint64_t destStride = a.destWidth * bpp;
  uint64_t from = (uint64_t{a.sourceY} * a.sourceWidth + a.sourceX) * bpp;
  uint64_t to = (uint64_t{a.destY} * a.destWidth + a.destX) * bpp;
  // Top row first: when the rectangle overlaps itself lower down in one
  // buffer, later rows read what earlier rows wrote.
  for (uint32_t row = 0; row < a.height; ++row) {
    std::memmove(dest + to, source + from, rowBytes);
    from += sourceStride;
    to += destStride;
  }
  return nullptr;
}

namespace {

const char* CheckFill(size_t length, const FillArgs& a, ColorShape color, PixelLayout* layout) {
  if (const char* error = ExactBytesPerPixel(length, a.imageWidth, a.imageHeight, &layout->bpp)) {
    return error;
  }
  if (const char* error = CheckColor(color, a.bitDepth, layout->bpp, &layout->c)) return error;
  if (uint64_t{a.x} + a.width > a.imageWidth || uint64_t{a.y} + a.height > a.imageHeight) {
    return kFillOutsideImage;
  }
  return nullptr;
}

}  // namespace

const char* CheckFillRect(size_t length, const FillArgs& a, ColorShape color) {
  PixelLayout layout;
  return CheckFill(length, a, color, &layout);
}

const char* FillRect(uint8_t* data, size_t length, const FillArgs& a, const uint32_t* color,
                     size_t count) {
  PixelLayout layout;
  if (const char* error = CheckFill(length, a, ColorShape{true, count}, &layout)) return error;
  const uint64_t bpp = layout.bpp;
  const uint64_t c = layout.c;
  const size_t rowBytes = static_cast<size_t>(a.width * bpp);
  if (rowBytes == 0 || a.height == 0) return nullptr;

  const uint64_t stride = a.imageWidth * bpp;
  uint8_t* first = data + (uint64_t{a.y} * a.imageWidth + a.x) * bpp;
  WritePixel(first, color, bpp / c, c);
  if (a.width == a.imageWidth) {
    // Whole rows: the rectangle is one run of bytes.
    Replicate(first, static_cast<size_t>(bpp), static_cast<size_t>(rowBytes * uint64_t{a.height}));
    return nullptr;
  }
  Replicate(first, static_cast<size_t>(bpp), rowBytes);
  uint8_t* row = first;
  for (uint32_t r = 1; r < a.height; ++r) {
    row += stride;
    std::memcpy(row, first, rowBytes);
  }
  return nullptr;
}

namespace {

// Pixels per placed row: the region clipped at the right edge of the canvas.
uint64_t PlacedColumns(const ResizeArgs& a) {
  return a.destX >= a.newWidth ? 0 : std::min<uint64_t>(a.width, a.newWidth - a.destX);
}

// Placed rows: the region clipped at the bottom edge of the canvas.
uint64_t PlacedRows(const ResizeArgs& a) {
  return a.destY >= a.newHeight ? 0 : std::min<uint64_t>(a.height, a.newHeight - a.destY);
}

const char* CheckResizeLayout(size_t sourceLength, const ResizeArgs& a, ColorShape background,
                              PixelLayout* layout, size_t* canvasBytes) {
  if (const char* error =
          ExactBytesPerPixel(sourceLength, a.sourceWidth, a.sourceHeight, &layout->bpp)) {
    return error;
  }
  const uint64_t bpp = layout->bpp;
  if (const char* error = CheckColor(background, a.bitDepth, bpp, &layout->c)) return error;
  // The columns that land on the canvas, and every row of the region, must
  // come from the source.
  if (uint64_t{a.sourceX} + PlacedColumns(a) > a.sourceWidth ||
      uint64_t{a.sourceY} + a.height > a.sourceHeight) {
    return kResizeOutsideSource;
  }
  const uint64_t pixels = uint64_t{a.newWidth} * a.newHeight;
  if (bpp != 0 && pixels > kMaxCanvasBytes / bpp) return kCanvasTooLarge;
  *canvasBytes = static_cast<size_t>(pixels * bpp);
  return nullptr;
}

}  // namespace

const char* CheckResize(size_t sourceLength, const ResizeArgs& a, ColorShape background,
                        size_t* canvasBytes) {
  PixelLayout layout;
  return CheckResizeLayout(sourceLength, a, background, &layout, canvasBytes);
}

const char* ResizeInto(const uint8_t* source, size_t sourceLength, const ResizeArgs& a,
                       const uint32_t* background, size_t count, uint8_t* canvas,
                       size_t canvasLength, bool canvasIsZero) {
  PixelLayout layout;
  size_t canvasBytes = 0;
  if (const char* error =
          CheckResizeLayout(sourceLength, a, ColorShape{true, count}, &layout, &canvasBytes)) {
    return error;
  }
  if (canvasLength != canvasBytes) return kCanvasLengthWrong;
  if (canvasBytes == 0) return nullptr;

  const uint64_t bpp = layout.bpp;
  const uint64_t c = layout.c;
  const uint64_t channels = bpp / c;
  // A zero background on a zero canvas needs no painting at all.
  const bool paint = !(canvasIsZero && IsZeroColor(background, channels, c));
  const size_t rowBytes = static_cast<size_t>(PlacedColumns(a) * bpp);
  const uint64_t rows = PlacedRows(a);
  if (rowBytes == 0 || rows == 0) {
    if (paint) PaintRun(canvas, canvasBytes, background, channels, c, nullptr, 0);
    return nullptr;
  }

  // Each byte of the canvas is written once: the region's rows where they
  // land, the background only in the runs between them. Row r's right margin
  // and row r + 1's left margin are adjacent in memory, so the background is
  // one run before the first placed row, one between each two, and one after
  // the last, each starting on a pixel boundary. The first run painted is the
  // pattern the others copy.
  const uint64_t sourceStride = a.sourceWidth * bpp;
  const uint64_t canvasStride = a.newWidth * bpp;
  uint64_t from = (uint64_t{a.sourceY} * a.sourceWidth + a.sourceX) * bpp;
  uint64_t to = (uint64_t{a.destY} * a.newWidth + a.destX) * bpp;
  uint64_t gapStart = 0;
  const uint8_t* pattern = nullptr;
  size_t patternBytes = 0;
  for (uint64_t row = 0; row < rows; ++row) {
    if (paint && to > gapStart) {
      const size_t gap = static_cast<size_t>(to - gapStart);
      PaintRun(canvas + gapStart, gap, background, channels, c, pattern, patternBytes);
      if (pattern == nullptr) {
        pattern = canvas + gapStart;
        patternBytes = gap;
      }
    }
    std::memcpy(canvas + to, source + from, rowBytes);
    gapStart = to + rowBytes;
    from += sourceStride;
    to += canvasStride;
  }
  if (paint && canvasBytes > gapStart) {
    PaintRun(canvas + gapStart, static_cast<size_t>(canvasBytes - gapStart), background, channels,
             c, pattern, patternBytes);
  }
  return nullptr;
}

}  // namespace pngmill
