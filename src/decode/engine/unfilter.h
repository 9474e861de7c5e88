// unfilter: undoes the five PNG row filters, in place or into a row below.
//
// A filtered row is one filter-type byte and then the row's bytes. Each byte
// x of the row is rebuilt from a (the byte one pixel to the left, 0 on the
// first pixel), b (the byte above, 0 on the first row) and c (the byte above
// and to the left):
//   0 None   x
//   1 Sub    x + a
//   2 Up     x + b
//   3 Avg    x + floor((a + b) / 2)
//   4 Paeth  x + whichever of a, b, c is nearest to a + b - c (a, then b on
//            ties)
// all modulo 256. "One pixel" is bpp bytes, the pixel size rounded up to a
// whole byte (1 for depths below 8), so bpp is 1, 2, 3, 4, 6 or 8.
//
// The kernels are picked once, from the CPU's features: SSSE3 and SSE4.1 for
// Sub, Avg and Paeth on 3, 4, 6 and 8-byte pixels (and for two Avg or two
// Paeth rows side by side on 3 and 4-byte pixels), SSE2 for Up at any size;
// 1 and 2-byte pixels stay scalar, where each byte depends on the one just
// made. On aarch64 the same pairs have Neon kernels (unfilter_neon.h),
// always used. The scalar kernels are always there and are the reference the others
// are tested against.
#ifndef PNGMILL_DECODE_ENGINE_UNFILTER_H_
#define PNGMILL_DECODE_ENGINE_UNFILTER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pngmill {
namespace engine {

// Rebuilds the row at `in` (length bytes, whole pixels, filter 1 to 4) into
// `out`; `previous` is the rebuilt row above, all zeros on a pass's first row
// (never nullptr, so that no kernel needs a second path for it). `out` is
// `in` itself or lies below it, overlapping or not: each kernel reads a byte
// of `in` before it writes the byte of `out` at the same index, front to
// back, which lets a decoder close the rows up over their filter bytes as it
// unfilters them. `previous` must not overlap `out`.
using UnfilterKernel = void (*)(uint8_t* out, const uint8_t* in, const uint8_t* previous,
                                size_t length);

// The kernel for filter `filter` (1 Sub .. 4 Paeth) and `bpp` (1, 2, 3, 4, 6
// or 8) bytes a pixel, as chosen for this CPU. Filter 0 needs no kernel.
UnfilterKernel KernelFor(unsigned filter, unsigned bpp);
// The scalar reference for the same pair.
UnfilterKernel ScalarKernelFor(unsigned filter, unsigned bpp);
// Whether KernelFor picks a vector kernel for the pair on this CPU.
bool HasVectorKernel(unsigned filter, unsigned bpp);

// Rebuilds two consecutive rows that both have filter `filter`, 3 (Avg) or
// 4 (Paeth): the row at `in0` into `out0` on `previous`, then the row at
// `in1` into `out1` on the first. Each pair as for a single row; besides,
// `out1` must not overlap `in0`, and `in1` lies past `out0`. nullptr where
// this CPU, this filter or this `bpp` has no such kernel (there is one for 3
// and 4-byte pixels with SSE4.1): then the rows go one at a time.
using PairKernel = void (*)(uint8_t* out0, const uint8_t* in0, uint8_t* out1, const uint8_t* in1,
                            const uint8_t* previous, size_t length);
PairKernel PairFor(unsigned filter, unsigned bpp);

// Undoes filter `filter` (0 to 4) on one row, `in` to `out` as above; false
// for any other value.
inline bool UnfilterRow(unsigned filter, unsigned bpp, uint8_t* out, const uint8_t* in,
                        const uint8_t* previous, size_t length) {
  if (filter > 4) return false;
  if (filter == 0) {
    if (out != in) std::memmove(out, in, length);
  } else {
    KernelFor(filter, bpp)(out, in, previous, length);
  }
  return true;
}

// Rebuilds the rows of a non-interlaced image in order, from `block` (each
// row its filter byte, then rowBytes bytes) into `dest` (rows rowBytes
// apart): `block` itself, where the rows close up over their filter bytes as
// they go, below where they were read (which the kernels allow), or memory
// apart from it. `zero` holds rowBytes zeros, the row above the first. Rows
// are taken as far as each call to RebuildTo allows, so that they can be
// rebuilt while the rows after them are still being inflated; two Avg or two
// Paeth rows in a row go together when both are there.
class RowRebuilder {
 public:
  RowRebuilder(const uint8_t* block, uint8_t* dest, size_t rowBytes, uint32_t height, unsigned bpp,
               const uint8_t* zero);
  ~RowRebuilder();
  RowRebuilder(const RowRebuilder&) = delete;
  RowRebuilder& operator=(const RowRebuilder&) = delete;

  // Rebuilds the rows before row `end`; false at a filter byte above 4 (the
  // rows before that one are rebuilt).
  bool RebuildTo(uint32_t end);
  uint32_t rebuilt() const { return next_; }

 private:
  const uint8_t* block_;
  uint8_t* dest_;
  size_t rowBytes_;
  uint32_t height_;
  unsigned bpp_;
  const uint8_t* previous_;
  bool pairs_;
  // In place, the second row of a pair is rebuilt here: where it belongs
  // still holds the end of the first one's filtered bytes.
  uint8_t* aside_ = nullptr;
  uint32_t next_ = 0;
};

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_UNFILTER_H_
