#include "decode/engine/unfilter_neon.h"

#ifdef PNGMILL_NEON_UNFILTER

#include <arm_neon.h>

#include <cstring>

namespace pngmill {
namespace engine {
namespace neon {

namespace {

// A pixel of kBpp bytes lives in the low lanes of a 64-bit register; the
// lanes above it are don't-care and never stored.
template <unsigned kBpp>
inline uint8x8_t LoadPixel(const uint8_t* p) {
  uint64_t bits = 0;
  std::memcpy(&bits, p, kBpp);
  return vcreate_u8(bits);
}

template <unsigned kBpp>
inline void StorePixel(uint8_t* p, uint8x8_t v) {
  const uint64_t bits = vget_lane_u64(vreinterpret_u64_u8(v), 0);
  std::memcpy(p, &bits, kBpp);
}

// Sub, Avg and Paeth chain each pixel to the one on its left: a Step takes
// the filtered pixel x and the pixel above, b, and gives the rebuilt one.

struct SubStep {
  uint8x8_t a = vdup_n_u8(0);
  uint8x8_t Next(uint8x8_t x, uint8x8_t) {
    a = vadd_u8(x, a);
    return a;
  }
};

// vhadd is floor((a + b) / 2) without the ninth bit: the filter itself.
struct AvgStep {
  uint8x8_t a = vdup_n_u8(0);
  uint8x8_t Next(uint8x8_t x, uint8x8_t b) {
    a = vadd_u8(x, vhadd_u8(a, b));
    return a;
  }
};

// |b - c| and |a - c| fit in eight bits, |a + b - 2c| needs nine: it is taken
// on sixteen-bit lanes, and the comparisons with it too.
struct PaethStep {
  uint8x8_t a = vdup_n_u8(0);
  uint8x8_t c = vdup_n_u8(0);
  uint8x8_t Next(uint8x8_t x, uint8x8_t b) {
    const uint16x8_t pa = vabdl_u8(b, c);
    const uint16x8_t pb = vabdl_u8(a, c);
    const uint16x8_t pc = vabdq_u16(vaddl_u8(a, b), vshll_n_u8(c, 1));
    // Ties go to a, then b.
    const uint8x8_t useA = vmovn_u16(vandq_u16(vcleq_u16(pa, pb), vcleq_u16(pa, pc)));
    const uint8x8_t useB = vmovn_u16(vcleq_u16(pb, pc));
    a = vadd_u8(x, vbsl_u8(useA, a, vbsl_u8(useB, b, c)));
    c = b;
    return a;
  }
};

// Pixel k of a 16-byte block, moved down to the low lanes.
template <unsigned kOffset>
inline uint8x8_t Lane(uint8x16_t block) {
  return vget_low_u8(vextq_u8(block, block, kOffset));
}

// 3 and 4-byte pixels go four at a time from one 16-byte load of the row and
// one of the row above, loaded before anything of the block is stored, so
// that `out` may be `in` or lie below it; a row's last pixels, and larger
// pixels, go one at a time.
template <unsigned kBpp, typename Step>
inline void Rebuild(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length) {
  Step step;
  size_t i = 0;
  if constexpr (kBpp == 3 || kBpp == 4) {
    for (; i + 16 <= length; i += 4 * kBpp) {
      const uint8x16_t x = vld1q_u8(in + i);
      const uint8x16_t b = vld1q_u8(previous + i);
      const uint8x8_t p0 = step.Next(vget_low_u8(x), vget_low_u8(b));
      const uint8x8_t p1 = step.Next(Lane<kBpp>(x), Lane<kBpp>(b));
      const uint8x8_t p2 = step.Next(Lane<2 * kBpp>(x), Lane<2 * kBpp>(b));
      const uint8x8_t p3 = step.Next(Lane<3 * kBpp>(x), Lane<3 * kBpp>(b));
      StorePixel<kBpp>(out + i, p0);
      StorePixel<kBpp>(out + i + kBpp, p1);
      StorePixel<kBpp>(out + i + 2 * kBpp, p2);
      StorePixel<kBpp>(out + i + 3 * kBpp, p3);
    }
  }
  for (; i + kBpp <= length; i += kBpp) {
    StorePixel<kBpp>(out + i, step.Next(LoadPixel<kBpp>(in + i), LoadPixel<kBpp>(previous + i)));
  }
}

}  // namespace

void Up(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length) {
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    vst1q_u8(out + i, vaddq_u8(vld1q_u8(in + i), vld1q_u8(previous + i)));
  }
  for (; i < length; i++) out[i] = static_cast<uint8_t>(in[i] + previous[i]);
}

template <unsigned kBpp>
void Sub(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length) {
  Rebuild<kBpp, SubStep>(out, in, previous, length);
}

template <unsigned kBpp>
void Avg(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length) {
  Rebuild<kBpp, AvgStep>(out, in, previous, length);
}

template <unsigned kBpp>
void Paeth(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length) {
  Rebuild<kBpp, PaethStep>(out, in, previous, length);
}

template void Sub<3>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Sub<4>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Sub<6>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Sub<8>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Avg<3>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Avg<4>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Avg<6>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Avg<8>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Paeth<3>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Paeth<4>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Paeth<6>(uint8_t*, const uint8_t*, const uint8_t*, size_t);
template void Paeth<8>(uint8_t*, const uint8_t*, const uint8_t*, size_t);

}  // namespace neon
}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_NEON_UNFILTER
