#include "decode/engine/unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PNGMILL_X86 1
#endif

namespace pngmill {
namespace engine {

namespace {

// The scalar kernels: the reference, and the only ones for 1 and 2-byte
// pixels and CPUs without SSSE3 and SSE4.1.

template <unsigned kBpp>
void SubScalar(uint8_t* row, const uint8_t*, size_t length) {
  for (size_t i = kBpp; i < length; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - kBpp]);
}

void UpScalar(uint8_t* row, const uint8_t* previous, size_t length) {
  for (size_t i = 0; i < length; i++) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
}

template <unsigned kBpp>
void AvgScalar(uint8_t* row, const uint8_t* previous, size_t length) {
  size_t first = length < kBpp ? length : kBpp;
  for (size_t i = 0; i < first; i++) row[i] = static_cast<uint8_t>(row[i] + (previous[i] >> 1));
  for (size_t i = kBpp; i < length; i++) {
    row[i] = static_cast<uint8_t>(row[i] + ((row[i - kBpp] + previous[i]) >> 1));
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
void PaethScalar(uint8_t* row, const uint8_t* previous, size_t length) {
  size_t first = length < kBpp ? length : kBpp;
  // With a and c both 0 the nearest is always b.
  for (size_t i = 0; i < first; i++) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
  for (size_t i = kBpp; i < length; i++) {
    row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - kBpp], previous[i], previous[i - kBpp]));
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

__attribute__((target("sse2"))) void UpSse2(uint8_t* row, const uint8_t* previous, size_t length) {
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
  }
  for (; i < length; i++) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
}

template <unsigned kBpp>
__attribute__((target("ssse3,sse4.1"))) void SubVector(uint8_t* row, const uint8_t*,
                                                       size_t length) {
  if (length < 2 * kBpp) return SubScalar<kBpp>(row, nullptr, length);
  __m128i a = LoadPixel<kBpp>(row, length);
  size_t i = kBpp;
  for (; i + kBpp <= length; i += kBpp) {
    a = _mm_add_epi8(LoadPixel<kBpp>(row + i, length - i), a);
    StorePixel<kBpp>(row + i, a);
  }
  // A row of whole pixels never leaves a tail; kept for safety.
  for (; i < length; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - kBpp]);
}

template <unsigned kBpp>
__attribute__((target("ssse3,sse4.1"))) void AvgVector(uint8_t* row, const uint8_t* previous,
                                                       size_t length) {
  if (length < kBpp) return AvgScalar<kBpp>(row, previous, length);
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  size_t i = 0;
  for (; i + kBpp <= length; i += kBpp) {
    __m128i b = LoadPixel<kBpp>(previous + i, length - i);
    // _mm_avg_epu8 rounds up; the filter rounds down.
    __m128i average = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(LoadPixel<kBpp>(row + i, length - i), average);
    StorePixel<kBpp>(row + i, a);
  }
  for (; i < length; i++) {
    row[i] = static_cast<uint8_t>(row[i] + ((row[i - kBpp] + previous[i]) >> 1));
  }
}

template <unsigned kBpp>
__attribute__((target("ssse3,sse4.1"))) void PaethVector(uint8_t* row, const uint8_t* previous,
                                                         size_t length) {
  if (length < kBpp) return PaethScalar<kBpp>(row, previous, length);
  const __m128i zero = _mm_setzero_si128();
  // Sixteen-bit lanes: a + b - c needs nine bits and a sign.
  __m128i a = zero;
  __m128i c = zero;
  size_t i = 0;
  for (; i + kBpp <= length; i += kBpp) {
    __m128i b = _mm_unpacklo_epi8(LoadPixel<kBpp>(previous + i, length - i), zero);
    __m128i pa = _mm_sub_epi16(b, c);  // p - a
    __m128i pb = _mm_sub_epi16(a, c);  // p - b
    __m128i pc = _mm_abs_epi16(_mm_add_epi16(pa, pb));
    pa = _mm_abs_epi16(pa);
    pb = _mm_abs_epi16(pb);
    __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    // Ties go to a, then b.
    __m128i nearest = _mm_blendv_epi8(c, b, _mm_cmpeq_epi16(smallest, pb));
    nearest = _mm_blendv_epi8(nearest, a, _mm_cmpeq_epi16(smallest, pa));
    __m128i x = _mm_unpacklo_epi8(LoadPixel<kBpp>(row + i, length - i), zero);
    a = _mm_and_si128(_mm_add_epi16(x, nearest), _mm_set1_epi16(0xFF));
    StorePixel<kBpp>(row + i, _mm_packus_epi16(a, a));
    c = b;
  }
  for (; i < length; i++) {
    row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - kBpp], previous[i], previous[i - kBpp]));
  }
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

}  // namespace engine
}  // namespace pngmill
