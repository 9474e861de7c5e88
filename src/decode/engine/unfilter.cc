#include "decode/engine/unfilter.h"

#include <cstdlib>
#include <cstring>

#include "decode/engine/unfilter_neon.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PNGMILL_X86 1
#endif

namespace pngmill {
namespace engine {

namespace {

// The scalar kernels: the reference, and the only ones for 1 and 2-byte
// pixels and CPUs without SSSE3 and SSE4.1.

// Each reads in[i] before it writes out[i], front to back, and reads the
// rebuilt bytes to the left from out: so out may be in itself or lie below it.

template <unsigned kBpp>
void SubScalar(uint8_t* out, const uint8_t* in, const uint8_t*, size_t length) {
  size_t first = length < kBpp ? length : kBpp;
  for (size_t i = 0; i < first; i++) out[i] = in[i];
  for (size_t i = kBpp; i < length; i++) out[i] = static_cast<uint8_t>(in[i] + out[i - kBpp]);
}

void UpScalar(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length) {
  for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(in[i] + previous[i]);
}

template <unsigned kBpp>
void AvgScalar(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length) {
  size_t first = length < kBpp ? length : kBpp;
  for (size_t i = 0; i < first; i++) out[i] = static_cast<uint8_t>(in[i] + (previous[i] >> 1));
  for (size_t i = kBpp; i < length; i++) {
    out[i] = static_cast<uint8_t>(in[i] + ((out[i - kBpp] + previous[i]) >> 1));
  }
}

inline uint8_t Paeth(int a, int b, int c) {
  int pa = std::abs(b - c);
  int pb = std::abs(a - c);
  int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

template <unsigned kBpp>
void PaethScalar(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length) {
  size_t first = length < kBpp ? length : kBpp;
  // With a and c both 0 the nearest is always b.
  for (size_t i = 0; i < first; i++) out[i] = static_cast<uint8_t>(in[i] + previous[i]);
  for (size_t i = kBpp; i < length; i++) {
    out[i] = static_cast<uint8_t>(in[i] + Paeth(out[i - kBpp], previous[i], previous[i - kBpp]));
  }
}

#ifdef PNGMILL_X86

// One pixel of kBpp bytes moves between memory and the low bytes of a vector
// register; the bytes above it are don't-care and never stored. 3 and 6-byte
// pixels are read with one 4 or 8-byte load while that stays inside the row
// (`room` bytes from p on): gathering them byte by byte through the stack
// would stall every load on store forwarding. The last pixel is read exactly.
template <unsigned kBpp>
__attribute__((target("sse2"))) inline __m128i LoadPixel(const uint8_t* p, size_t room) {
  // Each load into a variable of its own: one variable filled by either of
  // two copies would be assembled on the stack.
  if (kBpp == 3 && room >= 4) {
    uint32_t wide;
    std::memcpy(&wide, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(wide));
  }
  if (kBpp == 6 && room >= 8) {
    uint64_t wide;
    std::memcpy(&wide, p, 8);
    return _mm_cvtsi64_si128(static_cast<long long>(wide));
  }
  uint64_t exact = 0;
  std::memcpy(&exact, p, kBpp);
  return _mm_cvtsi64_si128(static_cast<long long>(exact));
}

template <unsigned kBpp>
__attribute__((target("sse2"))) inline void StorePixel(uint8_t* p, __m128i v) {
  uint64_t bits = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
  std::memcpy(p, &bits, kBpp);
}

__attribute__((target("sse2"))) void UpSse2(uint8_t* out, const uint8_t* in,
                                            const uint8_t* previous, size_t length) {
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
  }
  for (; i < length; i++) out[i] = static_cast<uint8_t>(in[i] + previous[i]);
}

// Sub, Avg and Paeth chain each pixel to the one on its left, so a row is
// rebuilt pixel by pixel: a filter's Step takes one filtered pixel x and the
// pixel above, b (each in the low bytes of a register), and gives the
// rebuilt pixel, in the form Out turns into bytes.

struct SubStep {
  __m128i a;
  __attribute__((target("sse2"))) SubStep() : a(_mm_setzero_si128()) {}
  __attribute__((target("sse2"))) __m128i Next(__m128i x, __m128i) {
    a = _mm_add_epi8(x, a);
    return a;
  }
  __attribute__((target("sse2"))) __m128i Out(__m128i v) const { return v; }
};

// The filter's floor((a + b) / 2) is ~avg(~a, ~b), avg being the rounding-up
// average of _mm_avg_epu8. Carrying ~a from pixel to pixel, with x the
// filtered pixel and p = avg(~a, ~b), the next ~a is ~(x + ~p) = p - x: one
// average and one subtraction on the chain from pixel to pixel, which is
// what bounds this filter's speed. Pixels leave the step as ~a.
struct AvgStep {
  __m128i notA;
  __m128i ones;
  __attribute__((target("sse2"))) AvgStep()
      : notA(_mm_set1_epi8(-1)), ones(_mm_set1_epi8(-1)) {}  // a is 0 left of the first pixel
  __attribute__((target("sse2"))) __m128i Next(__m128i x, __m128i b) {
    notA = _mm_sub_epi8(_mm_avg_epu8(notA, _mm_xor_si128(b, ones)), x);
    return notA;
  }
  __attribute__((target("sse2"))) __m128i Out(__m128i v) const { return _mm_xor_si128(v, ones); }
};

// The predictor in bytes, with no branch and no widening. With lo and hi the
// smaller and the larger of a and b, d1 = max(hi - c, 0) and
// d2 = max(c - lo, 0), the nearest of a, b and c (ties to a, then b) is hi
// when 2 * d2 <= d1, else lo when 2 * d1 <= d2, else c: c above both gives
// d1 = 0 (lo), c below both d2 = 0 (hi), and c between them is nearest
// unless it is twice as far from one as from the other. d1 + d2 is at most
// hi - lo, so the doubling saturates only where the comparison's outcome is
// already certain. x is added to the three candidates before the selects,
// which takes one step off the chain from pixel to pixel.
struct PaethStep {
  __m128i a;
  __m128i c;
  __attribute__((target("sse2"))) PaethStep() : a(_mm_setzero_si128()), c(_mm_setzero_si128()) {}
  __attribute__((target("ssse3,sse4.1"))) __m128i Next(__m128i x, __m128i b) {
    const __m128i lo = _mm_min_epu8(a, b);
    const __m128i hi = _mm_max_epu8(a, b);
    const __m128i d1 = _mm_subs_epu8(hi, c);
    const __m128i d2 = _mm_subs_epu8(c, lo);
    const __m128i twice1 = _mm_adds_epu8(d1, d1);
    const __m128i twice2 = _mm_adds_epu8(d2, d2);
    const __m128i toLo = _mm_cmpeq_epi8(_mm_min_epu8(twice1, d2), twice1);
    const __m128i toHi = _mm_cmpeq_epi8(_mm_min_epu8(twice2, d1), twice2);
    const __m128i notHi = _mm_blendv_epi8(_mm_add_epi8(x, c), _mm_add_epi8(x, lo), toLo);
    a = _mm_blendv_epi8(notHi, _mm_add_epi8(x, hi), toHi);
    c = b;
    return a;
  }
  __attribute__((target("sse2"))) __m128i Out(__m128i v) const { return v; }
};

// Four rebuilt pixels of 3 or 4 bytes, each in the low bytes of its
// register, side by side in one.
template <unsigned kBpp>
__attribute__((target("ssse3,sse4.1"))) inline __m128i Join(__m128i p0, __m128i p1, __m128i p2,
                                                            __m128i p3) {
  if (kBpp == 4) return _mm_unpacklo_epi64(_mm_unpacklo_epi32(p0, p1), _mm_unpacklo_epi32(p2, p3));
  // Each pixel's three bytes to its place in the block (-1: zero).
  const __m128i keep = _mm_setr_epi8(0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i at3 = _mm_setr_epi8(-1, -1, -1, 0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i at6 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 1, 2, -1, -1, -1, -1, -1, -1, -1);
  const __m128i at9 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, -1, -1, -1, -1);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(p0, keep), _mm_shuffle_epi8(p1, at3)),
                      _mm_or_si128(_mm_shuffle_epi8(p2, at6), _mm_shuffle_epi8(p3, at9)));
}

// Stores exactly the 4 * kBpp bytes of a joined block.
template <unsigned kBpp>
__attribute__((target("sse2"))) inline void StoreBlock(uint8_t* p, __m128i block) {
  if (kBpp == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), block);
    return;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), block);
  uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(block, 8)));
  std::memcpy(p + 8, &last, 4);
}

// Four pixels of 3 or 4 bytes are loaded with one 16-byte load of the row and
// one of the row above, handed to the step one after the other (shifted down
// to the low bytes off the chain), put side by side again and stored with
// one or two stores: the loads and stores of single pixels, not the filter,
// would otherwise bound the speed. Every byte the block loads is loaded
// before any is stored, and exactly its 4 * kBpp bytes are stored, so `out`
// may be `in` or lie below it. 6 and 8-byte pixels, and a row's last pixels,
// go one at a time.
template <unsigned kBpp, typename Step>
__attribute__((target("ssse3,sse4.1"))) inline void Rebuild(uint8_t* out, const uint8_t* in,
                                                            const uint8_t* previous,
                                                            size_t length) {
  Step step;
  size_t i = 0;
  if (kBpp == 3 || kBpp == 4) {
    for (; i + 16 <= length; i += 4 * kBpp) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
      __m128i p0 = step.Next(x, b);
      __m128i p1 = step.Next(_mm_srli_si128(x, kBpp), _mm_srli_si128(b, kBpp));
      __m128i p2 = step.Next(_mm_srli_si128(x, 2 * kBpp), _mm_srli_si128(b, 2 * kBpp));
      __m128i p3 = step.Next(_mm_srli_si128(x, 3 * kBpp), _mm_srli_si128(b, 3 * kBpp));
      StoreBlock<kBpp>(out + i, step.Out(Join<kBpp>(p0, p1, p2, p3)));
    }
  }
  for (; i + kBpp <= length; i += kBpp) {
    __m128i p =
        step.Next(LoadPixel<kBpp>(in + i, length - i), LoadPixel<kBpp>(previous + i, length - i));
    StorePixel<kBpp>(out + i, step.Out(p));
  }
}

// Two rows with the same filter, Avg or Paeth, the second rebuilt on the
// first as it comes out: these filters' chain from pixel to pixel is what
// bounds them, and the two rows' chains are independent but for one step, so
// the core runs them side by side.

// The row above as a step takes it, from the form the step above leaves its
// pixels in (Avg's are complemented).
template <typename Step>
__attribute__((target("sse2"))) inline __m128i AsAbove(const Step& above, __m128i v) {
  return above.Out(v);
}

template <unsigned kBpp, typename Step>
__attribute__((target("ssse3,sse4.1"))) void PairVector(uint8_t* out0, const uint8_t* in0,
                                                        uint8_t* out1, const uint8_t* in1,
                                                        const uint8_t* previous, size_t length) {
  Step top;
  Step bottom;
  size_t i = 0;
  for (; i + 16 <= length; i += 4 * kBpp) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in0 + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in1 + i));
    __m128i p0 = top.Next(x, b);
    __m128i q0 = bottom.Next(y, AsAbove(top, p0));
    __m128i p1 = top.Next(_mm_srli_si128(x, kBpp), _mm_srli_si128(b, kBpp));
    __m128i q1 = bottom.Next(_mm_srli_si128(y, kBpp), AsAbove(top, p1));
    __m128i p2 = top.Next(_mm_srli_si128(x, 2 * kBpp), _mm_srli_si128(b, 2 * kBpp));
    __m128i q2 = bottom.Next(_mm_srli_si128(y, 2 * kBpp), AsAbove(top, p2));
    __m128i p3 = top.Next(_mm_srli_si128(x, 3 * kBpp), _mm_srli_si128(b, 3 * kBpp));
    __m128i q3 = bottom.Next(_mm_srli_si128(y, 3 * kBpp), AsAbove(top, p3));
    StoreBlock<kBpp>(out0 + i, top.Out(Join<kBpp>(p0, p1, p2, p3)));
    StoreBlock<kBpp>(out1 + i, bottom.Out(Join<kBpp>(q0, q1, q2, q3)));
  }
  // The last pixels: the first row's, then the second's on them.
  const size_t rest = i;
  for (; i + kBpp <= length; i += kBpp) {
    __m128i p =
        top.Next(LoadPixel<kBpp>(in0 + i, length - i), LoadPixel<kBpp>(previous + i, length - i));
    StorePixel<kBpp>(out0 + i, top.Out(p));
  }
  for (i = rest; i + kBpp <= length; i += kBpp) {
    __m128i q =
        bottom.Next(LoadPixel<kBpp>(in1 + i, length - i), LoadPixel<kBpp>(out0 + i, length - i));
    StorePixel<kBpp>(out1 + i, bottom.Out(q));
  }
}

template <unsigned kBpp>
__attribute__((target("ssse3,sse4.1"))) void SubVector(uint8_t* out, const uint8_t* in,
                                                       const uint8_t* previous, size_t length) {
  Rebuild<kBpp, SubStep>(out, in, previous, length);
}

template <unsigned kBpp>
__attribute__((target("ssse3,sse4.1"))) void AvgVector(uint8_t* out, const uint8_t* in,
                                                       const uint8_t* previous, size_t length) {
  Rebuild<kBpp, AvgStep>(out, in, previous, length);
}

template <unsigned kBpp>
__attribute__((target("ssse3,sse4.1"))) void PaethVector(uint8_t* out, const uint8_t* in,
                                                         const uint8_t* previous, size_t length) {
  Rebuild<kBpp, PaethStep>(out, in, previous, length);
}

bool CpuHasVectorKernels() {
  static const bool has = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  return has;
}

bool CpuHasSse2() {
  static const bool has = __builtin_cpu_supports("sse2");
  return has;
}

#endif  // PNGMILL_X86

unsigned BppIndex(unsigned bpp) {
  switch (bpp) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    case 6:
      return 4;
    default:
      return 5;  // 8
  }
}

// [filter - 1][bpp index]
using Table = UnfilterKernel[4][6];

constexpr Table kScalar = {
    {SubScalar<1>, SubScalar<2>, SubScalar<3>, SubScalar<4>, SubScalar<6>, SubScalar<8>},
    {UpScalar, UpScalar, UpScalar, UpScalar, UpScalar, UpScalar},
    {AvgScalar<1>, AvgScalar<2>, AvgScalar<3>, AvgScalar<4>, AvgScalar<6>, AvgScalar<8>},
    {PaethScalar<1>, PaethScalar<2>, PaethScalar<3>, PaethScalar<4>, PaethScalar<6>,
     PaethScalar<8>},
};

struct Kernels {
  Table table;
  bool vector[4][6];
  // [Avg, Paeth][3, 4-byte pixels]
  PairKernel pair[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
  Kernels() {
    std::memcpy(table, kScalar, sizeof table);
    std::memset(vector, 0, sizeof vector);
#ifdef PNGMILL_X86
    if (CpuHasSse2()) {
      for (unsigned b = 0; b < 6; b++) {
        table[1][b] = UpSse2;
        vector[1][b] = true;
      }
    }
    if (CpuHasVectorKernels()) {
      const UnfilterKernel sub[] = {SubVector<3>, SubVector<4>, SubVector<6>, SubVector<8>};
      const UnfilterKernel avg[] = {AvgVector<3>, AvgVector<4>, AvgVector<6>, AvgVector<8>};
      const UnfilterKernel paeth[] = {PaethVector<3>, PaethVector<4>, PaethVector<6>,
                                      PaethVector<8>};
      for (unsigned b = 2; b < 6; b++) {
        table[0][b] = sub[b - 2];
        table[2][b] = avg[b - 2];
        table[3][b] = paeth[b - 2];
        vector[0][b] = vector[2][b] = vector[3][b] = true;
      }
      pair[0][0] = PairVector<3, AvgStep>;
      pair[0][1] = PairVector<4, AvgStep>;
      pair[1][0] = PairVector<3, PaethStep>;
      pair[1][1] = PairVector<4, PaethStep>;
    }
#endif
#ifdef PNGMILL_NEON_UNFILTER
    // Every aarch64 CPU has Neon (unfilter_neon.cc).
    for (unsigned b = 0; b < 6; b++) {
      table[1][b] = neon::Up;
      vector[1][b] = true;
    }
    const UnfilterKernel sub[] = {neon::Sub<3>, neon::Sub<4>, neon::Sub<6>, neon::Sub<8>};
    const UnfilterKernel avg[] = {neon::Avg<3>, neon::Avg<4>, neon::Avg<6>, neon::Avg<8>};
    const UnfilterKernel paeth[] = {neon::Paeth<3>, neon::Paeth<4>, neon::Paeth<6>, neon::Paeth<8>};
    for (unsigned b = 2; b < 6; b++) {
      table[0][b] = sub[b - 2];
      table[2][b] = avg[b - 2];
      table[3][b] = paeth[b - 2];
      vector[0][b] = vector[2][b] = vector[3][b] = true;
    }
#endif
  }
};

const Kernels& Chosen() {
  // Filled once, at first use, from the CPU's features.
  static const Kernels kernels;
  return kernels;
}

}  // namespace

UnfilterKernel KernelFor(unsigned filter, unsigned bpp) {
  return Chosen().table[filter - 1][BppIndex(bpp)];
}

UnfilterKernel ScalarKernelFor(unsigned filter, unsigned bpp) {
  return kScalar[filter - 1][BppIndex(bpp)];
}

bool HasVectorKernel(unsigned filter, unsigned bpp) {
  return Chosen().vector[filter - 1][BppIndex(bpp)];
}

PairKernel PairFor(unsigned filter, unsigned bpp) {
  if ((filter != 3 && filter != 4) || (bpp != 3 && bpp != 4)) return nullptr;
  return Chosen().pair[filter - 3][bpp - 3];
}

namespace {
// The longest row rebuilt two at a time (a second row's bytes are held
// aside meanwhile).
constexpr size_t kPairRowBytes = size_t{32} << 10;
}  // namespace

RowRebuilder::RowRebuilder(const uint8_t* block, uint8_t* dest, size_t rowBytes, uint32_t height,
                           unsigned bpp, const uint8_t* zero)
    : block_(block),
      dest_(dest),
      rowBytes_(rowBytes),
      height_(height),
      bpp_(bpp),
      previous_(zero),
      pairs_(rowBytes <= kPairRowBytes && PairFor(4, bpp) != nullptr) {
  // Without room aside the rows go one at a time.
  if (pairs_ && dest == block) aside_ = static_cast<uint8_t*>(std::malloc(rowBytes));
  if (dest == block && aside_ == nullptr) pairs_ = false;
}

RowRebuilder::~RowRebuilder() { std::free(aside_); }

bool RowRebuilder::RebuildTo(uint32_t end) {
  if (end > height_) end = height_;
  const size_t rowBytes = rowBytes_;
  for (uint32_t y = next_; y < end; y++) {
    const uint8_t* in = block_ + size_t{y} * (rowBytes + 1);
    uint8_t* out = dest_ + size_t{y} * rowBytes;
    const PairKernel pair =
        pairs_ && y + 1 < end && in[0] == in[rowBytes + 1] ? PairFor(in[0], bpp_) : nullptr;
    if (pair != nullptr) {
      uint8_t* second = aside_ != nullptr ? aside_ : out + rowBytes;
      pair(out, in + 1, second, in + rowBytes + 2, previous_, rowBytes);
      if (second == aside_) std::memcpy(out + rowBytes, aside_, rowBytes);
      previous_ = out + rowBytes;
      y++;
      next_ = y + 1;
      continue;
    }
    if (!UnfilterRow(in[0], bpp_, out, in + 1, previous_, rowBytes)) return false;
    previous_ = out;
    next_ = y + 1;
  }
  return true;
}

}  // namespace engine
}  // namespace pngmill
