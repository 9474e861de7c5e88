// sources: src/pixels/pixels.cc
//
// Drives CopyRect, FillRect/CheckFillRect and CheckResize/ResizeInto with
// arguments and buffer lengths taken from the input. Buffers are allocated at
// exactly their length, so any byte read or written outside them is an
// AddressSanitizer report. Beyond that the harness crashes on purpose when
//   - a call is refused or accepted against an independent statement of the
//     limits, computed in 128 bits, or refused with another message;
//   - a refused call changed any buffer;
//   - an accepted call gave other bytes than a naive per-pixel reference.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pixels/pixels.h"

namespace {

using pngmill::ColorShape;
using u128 = unsigned __int128;

// Above this many bytes a buffer is not allocated (the checks are still run
// where they need no memory).
constexpr uint64_t kMaxBuffer = 1 << 16;
// Resize canvases above 1 MiB are tested through CheckResize alone. The size comes from newWidth
// and newHeight, so a tiny input could otherwise ask for a huge allocation.
constexpr uint64_t kMaxCanvas = 1 << 20;

// Uses abort rather than assert, so the checks stay active in builds that define NDEBUG.
void Require(bool ok) {
  if (!ok) std::abort();
}

// Reads the input from the front; 0 once it is used up.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t Word() {
    uint32_t v = 0;
    // Big-endian, with zeros filling in past the end: if only the bytes 0x12 0x34 are left, the
    // result is 0x12340000.
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  // Mostly small numbers, where buffers fit; sometimes the edges of 32 bits.
  uint32_t Number() {
    const uint8_t pick = Byte();
    // 200 of the 256 picks land in 0 to 17. The other 56 split evenly over the eight residues
    // below, two of which go to default.
    if (pick < 200) return pick % 18;
    switch (pick % 8) {
      case 0:
        return 0xFFFFFFFF;
      case 1:
        return 0xFFFFFFFE;
      case 2:
        return 0x80000000;
      case 3:
        return 0x10000;
      case 4:
        return 0xFFFF;
      case 5:
        return 256;
      default:
        return Word();
    }
  }
  // A length near `wanted` (a whole image, say), or any small length.
  uint64_t Length(u128 wanted) {
    const uint8_t pick = Byte();
    // The comparison is made in 128 bits before narrowing, so a huge product cannot wrap into a
    // plausible length; it falls through to a small one instead.
    if (pick < 160 && wanted <= kMaxBuffer) return static_cast<uint64_t>(wanted);
    if (pick < 200 && wanted <= kMaxBuffer) {
      const int64_t delta = static_cast<int8_t>(Byte());
      // The delta is -128 to 127, so wanted 10 with the byte 0xF0 (-16) gives -6 and is clamped to
      // 0. Upwards the result may pass kMaxBuffer by up to 127, which is why callers test the
      // length again before allocating.
      const int64_t n = static_cast<int64_t>(wanted) + delta;
      return n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    return Byte() % 64;
  }
  uint32_t BitDepth() {
    const uint8_t pick = Byte();
    // Depths 0 to 40 give 0 to 5 bytes per channel, which covers both the zero case and channels
    // wider than a 32-bit colour value.
    if (pick < 230) return pick % 41;
    return Word();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // 7 is odd, so the byte values repeat only after 256 positions, and data moved to a wrong offset
  // within that distance shows up as a mismatch.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A heap block of exactly `n` bytes holding `bytes`.
uint8_t* Exact(const std::vector<uint8_t>& bytes) {
  // The caller frees the block. An empty vector still gets one byte, so the result does not depend
  // on what malloc(0) returns.
  uint8_t* p = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

bool Same(const uint8_t* p, const std::vector<uint8_t>& bytes) {
  return bytes.empty() || std::memcmp(p, bytes.data(), bytes.size()) == 0;
}

// Byte k of a pixel of `color` at C bytes per channel.
uint8_t ColorByte(const std::vector<uint32_t>& color, uint64_t c, uint64_t k) {
  // Channels are stored high byte first: at c = 2, byte 0 takes shift 8 and byte 1 shift 0. At c =
  // 5, byte 0 would need shift 32, which is undefined on a 32-bit value, so such leading bytes are
  // 0.
  const uint64_t shift = 8 * (c - 1 - k % c);
  return shift < 32 ? static_cast<uint8_t>(color[k / c] >> shift) : 0;
}

const char* ExpectedColor(ColorShape shape, uint32_t bitDepth, u128 bpp) {
  if (!shape.isArray) return pngmill::kColorNotArray;
  const u128 c = (u128{bitDepth} + 7) / 8;
  // The zero test must come first, because it keeps a bit depth of 0 from dividing by zero. With
  // 16 bits and 6 bytes per pixel, c is 2 and exactly 3 colour values are needed.
  if (c == 0 || bpp % c != 0 || shape.count != bpp / c) return pngmill::kColorMismatch;
  return nullptr;
}

void FuzzCopy(Input& in) {
  pngmill::CopyArgs a;
  a.sourceWidth = in.Number();
  a.sourceHeight = in.Number();
  a.destWidth = in.Number();
  a.sourceX = in.Number();
  a.sourceY = in.Number();
  a.width = in.Number();
  a.height = in.Number();
  a.destX = in.Number();
  a.destY = in.Number();
  const uint32_t bppWanted = in.Byte() % 9;
  const u128 pixels = u128{a.sourceWidth} * a.sourceHeight;
  const uint64_t sourceLength = in.Length(pixels * bppWanted);
  // Taken from the real length, not from bppWanted, and rounded down: 25 bytes for 10 pixels give
  // 2. Unlike fill and resize, a copy is not expected to refuse the remainder.
  const uint64_t bpp = pixels == 0 ? 0 : static_cast<uint64_t>(sourceLength / pixels);
  const u128 destWanted = (u128{a.destY} + a.height) * a.destWidth * bpp;
  const uint64_t destLength = in.Length(destWanted);
  // 0: two buffers; 1: one buffer as both; 2: two views of one block.
  const uint8_t aliasing = in.Byte() % 3;
  if (sourceLength > kMaxBuffer || destLength > kMaxBuffer) return;

  // The order of these tests matters: when several limits are broken, the call must report the
  // first one listed here. Messages are compared as pointers, so it has to return the very same
  // constant.
  const char* expected = nullptr;
  if (pixels == 0) {
    expected = pngmill::kSizeMismatch;
  } else if (u128{a.sourceX} + a.width > a.sourceWidth ||
             u128{a.sourceY} + a.height > a.sourceHeight) {
    expected = pngmill::kCopyOutsideSource;
  } else if (u128{a.destX} + a.width > a.destWidth) {
    expected = pngmill::kCopyOutsideDestination;
  } else if (a.width != 0 && a.height != 0 && bpp != 0 &&
             ((u128{a.destY} + a.height - 1) * a.destWidth + a.destX + a.width) * bpp >
                 destLength) {
    // Only the end of the last row must fit, not a full final row. With destWidth 10, destX 2,
    // destY 1, a 3 by 2 rectangle and 4 bytes per pixel, that is (2 * 10 + 2 + 3) * 4 = 100 bytes,
    // where whole rows would take 120.
    expected = pngmill::kCopyPastDestinationEnd;
  }

  if (aliasing == 0) {
    std::vector<uint8_t> source = Pattern(sourceLength, 1);
    std::vector<uint8_t> dest = Pattern(destLength, 101);
    uint8_t* s = Exact(source);
    uint8_t* d = Exact(dest);
    const char* got = pngmill::CopyRect(s, sourceLength, d, destLength, a);
    Require(got == expected);
    Require(Same(s, source));
    if (got || bpp == 0) {
      Require(Same(d, dest));  // refused, or nothing to move
    } else if (destLength <= 4096) {
      // This loop stays short even for a width of 0: a nonzero bpp means the source has no more
      // pixels than bytes, and an accepted height lies within it.
      for (uint64_t r = 0; r < a.height; ++r) {
        for (uint64_t k = 0; k < a.width * bpp; ++k) {
          dest[((a.destY + r) * a.destWidth + a.destX) * bpp + k] =
              source[((a.sourceY + r) * a.sourceWidth + a.sourceX) * bpp + k];
        }
      }
      Require(Same(d, dest));
    }
    std::free(s);
    std::free(d);
    return;
  }
  // One block, and where source and destination lie in it.
  uint64_t sourceAt = 0;
  uint64_t destAt = 0;
  // With one buffer as both, the two start at the same address and the block takes the longer
  // length.
  uint64_t blockLength = std::max(sourceLength, destLength);
  if (aliasing == 2) {
    // Offsets of 0 to 15 on either side let the destination start before or after the source, at
    // distances that need not be whole pixels.
    sourceAt = in.Byte() % 16;
    destAt = in.Byte() % 16;
    blockLength = std::max(sourceAt + sourceLength, destAt + destLength);
  }
  std::vector<uint8_t> memory = Pattern(blockLength, 1);
  uint8_t* block = Exact(memory);
  const char* got =
      pngmill::CopyRect(block + sourceAt, sourceLength, block + destAt, destLength, a);
  Require(got == expected);
  // An accepted copy in a larger block is judged by its return value alone, since the model in
  // `memory` is not updated for it.
  const bool check = got || bpp == 0 || blockLength <= 4096;
  if (!got && bpp != 0 && blockLength <= 4096) {
    // Rows top to bottom, each moved as a whole (read before written).
    for (uint64_t r = 0; r < a.height; ++r) {
      const uint64_t n = a.width * bpp;
      // The temporary row gives memmove behaviour within a row, but later rows do see earlier
      // writes. Copying full rows 0 and 1 onto rows 1 and 2 of the same image therefore leaves row
      // 0 in all three.
      std::vector<uint8_t> row(n);
      const uint64_t from = sourceAt + ((a.sourceY + r) * a.sourceWidth + a.sourceX) * bpp;
      const uint64_t to = destAt + ((a.destY + r) * a.destWidth + a.destX) * bpp;
      for (uint64_t k = 0; k < n; ++k) row[k] = memory[from + k];
      for (uint64_t k = 0; k < n; ++k) memory[to + k] = row[k];
    }
  }
  if (check) Require(Same(block, memory));
  std::free(block);
}

std::vector<uint32_t> ReadColor(Input& in, ColorShape* shape, uint64_t expectedCount) {
  shape->isArray = in.Byte() % 16 != 0;
  const uint8_t pick = in.Byte();
  // The cap below changes shape->count itself, so the expected verdict, the checked shape and the
  // vector's size all agree.
  shape->count = pick < 200 ? expectedCount : pick % 12;
  if (shape->count > 64) shape->count = 64;  // larger counts are refused anyway
  std::vector<uint32_t> color(shape->count);
  for (uint32_t& v : color) v = in.Word();
  return color;
}

void FuzzFill(Input& in) {
  pngmill::FillArgs a;
  a.imageWidth = in.Number();
  a.imageHeight = in.Number();
  a.x = in.Number();
  a.y = in.Number();
  a.width = in.Number();
  a.height = in.Number();
  a.bitDepth = in.BitDepth();
  const uint32_t bppWanted = in.Byte() % 9;
  const u128 pixels = u128{a.imageWidth} * a.imageHeight;
  const uint64_t length = in.Length(pixels * bppWanted);
  const u128 bpp = pixels == 0 ? 0 : length / pixels;
  const u128 c = (u128{a.bitDepth} + 7) / 8;
  ColorShape shape;
  // A depth of 0 gives c = 0, so the division is skipped and the expected count is 0.
  std::vector<uint32_t> color = ReadColor(in, &shape, c == 0 ? 0 : static_cast<uint64_t>(bpp / c));

  const char* expected = nullptr;
  if (pixels == 0 || length % pixels != 0) {
    expected = pngmill::kSizeMismatch;
  } else if (const char* colorError = ExpectedColor(shape, a.bitDepth, bpp)) {
    expected = colorError;
  } else if (u128{a.x} + a.width > a.imageWidth || u128{a.y} + a.height > a.imageHeight) {
    expected = pngmill::kFillOutsideImage;
  }
  // The check takes only the length, not the pixels, so it runs before the buffer limit is
  // applied.
  Require(pngmill::CheckFillRect(length, a, shape) == expected);
  if (length > kMaxBuffer) return;

  std::vector<uint8_t> image = Pattern(length, 3);
  uint8_t* p = Exact(image);
  const char* got = pngmill::FillRect(p, length, a, color.data(), color.size());
  // FillRect receives a pointer and a count but no shape, so it cannot report kColorNotArray. In
  // that case the verdict is left open, and the code below checks the image against whatever was
  // returned.
  if (shape.isArray) Require(got == expected);
  // An empty buffer passes the remainder test with bpp 0, so a fill with no colour values can be
  // accepted and must change nothing.
  if (got || bpp == 0) {
    Require(Same(p, image));
  } else if (length <= 4096) {
    const uint64_t b = static_cast<uint64_t>(bpp);
    for (uint64_t r = a.y; r < uint64_t{a.y} + a.height; ++r) {
      for (uint64_t col = a.x; col < uint64_t{a.x} + a.width; ++col) {
        for (uint64_t k = 0; k < b; ++k) {
          image[(r * a.imageWidth + col) * b + k] = ColorByte(color, static_cast<uint64_t>(c), k);
        }
      }
    }
    Require(Same(p, image));
  }
  std::free(p);
}

void FuzzResize(Input& in) {
  pngmill::ResizeArgs a;
  a.sourceWidth = in.Number();
  a.sourceHeight = in.Number();
  a.newWidth = in.Number();
  a.newHeight = in.Number();
  a.destX = in.Number();
  a.destY = in.Number();
  a.sourceX = in.Number();
  a.sourceY = in.Number();
  a.width = in.Number();
  a.height = in.Number();
  a.bitDepth = in.BitDepth();
  const uint32_t bppWanted = in.Byte() % 9;
  const u128 pixels = u128{a.sourceWidth} * a.sourceHeight;
  const uint64_t length = in.Length(pixels * bppWanted);
  const u128 bpp = pixels == 0 ? 0 : length / pixels;
  const u128 c = (u128{a.bitDepth} + 7) / 8;
  ColorShape shape;
  std::vector<uint32_t> color = ReadColor(in, &shape, c == 0 ? 0 : static_cast<uint64_t>(bpp / c));
  const bool wrongCanvas = in.Byte() % 16 == 0;

  // Columns right of the canvas are cut off: newWidth 10, destX 7 and width 5 leave 3. Testing
  // destX first keeps the unsigned subtraction from wrapping.
  const u128 columns = a.destX >= a.newWidth ? 0 : std::min<u128>(a.width, a.newWidth - a.destX);
  const u128 canvasWanted = u128{a.newWidth} * a.newHeight * bpp;
  const char* expected = nullptr;
  if (pixels == 0 || length % pixels != 0) {
    expected = pngmill::kSizeMismatch;
  } else if (const char* colorError = ExpectedColor(shape, a.bitDepth, bpp)) {
    expected = colorError;
  } else if (u128{a.sourceX} + columns > a.sourceWidth ||
             u128{a.sourceY} + a.height > a.sourceHeight) {
    // Only the width is clipped before this test. The full height must lie inside the source, even
    // when some rows would fall below the canvas.
    expected = pngmill::kResizeOutsideSource;
  } else if (canvasWanted > pngmill::kMaxCanvasBytes) {
    expected = pngmill::kCanvasTooLarge;
  }
  size_t canvasBytes = 0;
  Require(pngmill::CheckResize(length, a, shape, &canvasBytes) == expected);
  if (!expected) Require(canvasBytes == canvasWanted);
  if (!shape.isArray || length > kMaxBuffer) return;
  if (!expected && canvasBytes > kMaxCanvas) return;

  const uint64_t canvasLength = wrongCanvas ? in.Byte() % 32 : canvasBytes;
  // The random length may happen to equal the right one, so the expectation changes only on a real
  // difference, and only when no earlier limit was broken.
  if (!expected && canvasLength != canvasBytes) expected = pngmill::kCanvasLengthWrong;
  std::vector<uint8_t> source = Pattern(length, 5);
  // Either a canvas of zero bytes, as the module allocates it, or one of
  // other bytes that must all be painted.
  const bool zeroCanvas = in.Byte() % 2 == 0;
  // Both kinds are held to the same reference below, so the zeroCanvas flag may change how the
  // canvas gets painted but not the resulting bytes.
  std::vector<uint8_t> canvas =
      zeroCanvas ? std::vector<uint8_t>(canvasLength) : Pattern(canvasLength, 9);
  uint8_t* s = Exact(source);
  uint8_t* d = Exact(canvas);
  const char* got =
      pngmill::ResizeInto(s, length, a, color.data(), color.size(), d, canvasLength, zeroCanvas);
  Require(got == expected);
  Require(Same(s, source));
  if (got || bpp == 0) {
    Require(Same(d, canvas));
  } else if (canvasLength <= 4096) {
    const uint64_t b = static_cast<uint64_t>(bpp);
    // The reference paints the whole canvas first and then lays the copied rectangle over it,
    // which avoids working out the border areas separately.
    for (uint64_t k = 0; k < canvasLength; ++k) {
      canvas[k] = ColorByte(color, static_cast<uint64_t>(c), k % b);
    }
    // The sums are 64-bit, so a destY near 2^32 stays beyond the canvas instead of wrapping back
    // into it.
    for (uint64_t r = 0; r < a.height && a.destY + r < a.newHeight; ++r) {
      for (uint64_t col = 0; col < a.width && a.destX + col < a.newWidth; ++col) {
        for (uint64_t k = 0; k < b; ++k) {
          canvas[((a.destY + r) * a.newWidth + a.destX + col) * b + k] =
              source[((a.sourceY + r) * a.sourceWidth + a.sourceX + col) * b + k];
        }
      }
    }
    Require(Same(d, canvas));
  }
  std::free(s);
  std::free(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The order of reads is the input format, so adding or moving one changes what saved inputs
  // mean. An empty input reads as zeros: it selects the copy, with 0 pixels, and expects
  // kSizeMismatch.
  switch (in.Byte() % 3) {
    case 0:
      FuzzCopy(in);
      break;
    case 1:
      FuzzFill(in);
      break;
    default:
      FuzzResize(in);
      break;
  }
  return 0;
}
