#include "encode/filter_neon.h"

#ifdef PNGMILL_NEON_FILTERS

#include <arm_neon.h>

namespace pngmill {

namespace {

// Every encoder filter reads only unfiltered bytes, so the output bytes are
// independent of each other: 16 go at once whatever the pixel step, the left
// neighbours being a load `step` bytes back. A row's last bytes are done by
// one more block ending at the row's end, which recomputes some bytes to the
// same values; rows too short for one block past the first pixel go to the
// reference kernels.

template <typename Block>
inline void EachBlock(size_t head, size_t n, Block block) {
  size_t i = head;
  for (; i + 16 <= n; i += 16) block(i);
  if (i < n) block(n - 16);
}

inline bool Short(size_t n, size_t step) { return n < step + 16; }

void Sub(const uint8_t* row, size_t n, size_t step, uint8_t* out) {
  if (Short(n, step)) return ScalarFilterKernels().sub(row, n, step, out);
  for (size_t i = 0; i < step; ++i) out[i] = row[i];
  EachBlock(step, n, [&](size_t i) {
    vst1q_u8(out + i, vsubq_u8(vld1q_u8(row + i), vld1q_u8(row + i - step)));
  });
}

void Up(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  if (n < 16) return ScalarFilterKernels().up(row, prev, n, out);
  EachBlock(0, n,
            [&](size_t i) { vst1q_u8(out + i, vsubq_u8(vld1q_u8(row + i), vld1q_u8(prev + i))); });
}

void Average(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out) {
  if (Short(n, step)) return ScalarFilterKernels().average(row, prev, n, step, out);
  for (size_t i = 0; i < step; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
  // vhadd: floor((a + b) / 2) without the ninth bit.
  EachBlock(step, n, [&](size_t i) {
    const uint8x16_t mean = vhaddq_u8(vld1q_u8(row + i - step), vld1q_u8(prev + i));
    vst1q_u8(out + i, vsubq_u8(vld1q_u8(row + i), mean));
  });
}

// The predictor for 8 bytes: |b - c| and |a - c| fit in eight bits, |a + b -
// 2c| needs nine, so the comparisons are made on sixteen-bit lanes.
inline uint8x8_t Predict(uint8x8_t a, uint8x8_t b, uint8x8_t c) {
  const uint16x8_t pa = vabdl_u8(b, c);
  const uint16x8_t pb = vabdl_u8(a, c);
  const uint16x8_t pc = vabdq_u16(vaddl_u8(a, b), vshll_n_u8(c, 1));
  // Ties go to a, then b.
  const uint8x8_t useA = vmovn_u16(vandq_u16(vcleq_u16(pa, pb), vcleq_u16(pa, pc)));
  const uint8x8_t useB = vmovn_u16(vcleq_u16(pb, pc));
  return vbsl_u8(useA, a, vbsl_u8(useB, b, c));
}

void Paeth(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out) {
  if (Short(n, step)) return ScalarFilterKernels().paeth(row, prev, n, step, out);
  // With no left neighbour, a = c = 0 and the predictor is always b.
  for (size_t i = 0; i < step; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
  EachBlock(step, n, [&](size_t i) {
    const uint8x16_t a = vld1q_u8(row + i - step);
    const uint8x16_t b = vld1q_u8(prev + i);
    const uint8x16_t c = vld1q_u8(prev + i - step);
    const uint8x16_t p = vcombine_u8(Predict(vget_low_u8(a), vget_low_u8(b), vget_low_u8(c)),
                                     Predict(vget_high_u8(a), vget_high_u8(b), vget_high_u8(c)));
    vst1q_u8(out + i, vsubq_u8(vld1q_u8(row + i), p));
  });
}

uint64_t SignedSum(const uint8_t* data, size_t n) {
  uint64x2_t total = vdupq_n_u64(0);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t v = vld1q_u8(data + i);
    // min(v, 256 - v) as unsigned bytes: 0 for 0 and 128 for 128.
    const uint8x16_t magnitude = vminq_u8(v, vsubq_u8(vdupq_n_u8(0), v));
    total = vpadalq_u32(total, vpaddlq_u16(vpaddlq_u8(magnitude)));
  }
  uint64_t sum = vgetq_lane_u64(total, 0) + vgetq_lane_u64(total, 1);
  for (; i < n; ++i) sum += data[i] < 128 ? data[i] : 256 - data[i];
  return sum;
}

const FilterKernels kNeonKernels = {"neon", Sub, Up, Average, Paeth, SignedSum};

}  // namespace

const FilterKernels& NeonFilterKernels() { return kNeonKernels; }

}  // namespace pngmill

#endif  // PNGMILL_NEON_FILTERS
