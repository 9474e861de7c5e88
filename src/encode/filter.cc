/*
 * Turns raw PNG rows into filtered rows and picks each row's filter type by the least sum of
 * absolute signed values. A RowFilter takes a kernel table and a candidate mask, runs the
 * candidate kernels into its scratch rows and copies the winner behind the type byte. The tables
 * differ in speed, not in results: the scalar functions define the bytes, and the x86 ones do
 * blocks of 16 between a scalar first pixel and a scalar tail. FastFilterKernels takes the last
 * table that SupportedFilterKernels lists, so the order of the pushes there decides which code
 * runs. The tables are constant and shared, while the scratch rows belong to one RowFilter.
 */
#include "encode/filter.h"

#include <cstring>
#include <utility>

#include "encode/filter_neon.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define PNGMILL_FILTER_X86 1
#include <immintrin.h>
#endif

namespace pngmill {

// Narrows the mask step by step: bits first, then height, then width. With mask 0, colour type 2,
// depth 8 and width 1, 0xF8 loses 0x10, 0x40 and 0x80 and leaves 0x28, None and Up. A mask of 0x40
// on a single-row image is emptied and comes back as 0x08.
unsigned CandidateFilters(unsigned mask, int colorType, int bitDepth, uint32_t width,
                          uint32_t height) {
  unsigned filters = mask & kFilterBitsAll;
  // The default belongs to a mask of exactly 0. A mask of 0x07 is not 0, but the line above has
  // cut it to nothing, so it ends as None rather than as all five.
  if (mask == 0) filters = (colorType == 3 || bitDepth < 8) ? kFilterBitNone : kFilterBitsAll;
  // Up, Average and Paeth look at the row above, which a single row lacks;
  // Sub, Average and Paeth at the pixel to the left, which a single column
  // lacks. libpng leaves them out then, which changes what Average picks.
  if (height == 1) filters &= ~(kFilterBitUp | kFilterBitAverage | kFilterBitPaeth);
  if (width == 1) filters &= ~(kFilterBitSub | kFilterBitAverage | kFilterBitPaeth);
  return filters == 0 ? kFilterBitNone : filters;
}

namespace {

// ---- Reference kernels ----

void SubScalar(const uint8_t* row, size_t n, size_t step, uint8_t* out) {
  // The clamp keeps the first loop inside a row shorter than one pixel, and starting the second
  // loop at head keeps i - step from going below 0.
  const size_t head = step < n ? step : n;
  for (size_t i = 0; i < head; ++i) out[i] = row[i];
  // The difference wraps modulo 256, which a decoder undoes by adding modulo 256: 3 - 5 is stored
  // as 254, and SignedSumScalar counts that as 2.
  for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - step]);
}

void UpScalar(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
}

void AverageScalar(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out) {
  const size_t head = step < n ? step : n;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
  for (size_t i = head; i < n; ++i) {
    // The sum is made in int, so its ninth bit survives the shift: 255 and 254 give 509 >> 1 =
    // 254, where a byte sum would wrap to 253 and give 126.
    out[i] = static_cast<uint8_t>(row[i] - ((row[i - step] + prev[i]) >> 1));
  }
}

inline int Magnitude(int v) { return v < 0 ? -v : v; }

// The distances need no a + b - c of their own, because c cancels out: (a + b - c) - a is b - c.
// For a = 10, b = 20, c = 15 they are 5, 5 and 0, so c is returned. The order of the <= tests
// settles ties, and a decoder repeats it, so changing it would corrupt decoded rows.
inline uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = Magnitude(b - c);          // distance of a + b - c from a
  const int pb = Magnitude(a - c);          // ... from b
  const int pc = Magnitude(a + b - c - c);  // ... from c
  return static_cast<uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c);
}

void PaethScalar(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out) {
  const size_t head = step < n ? step : n;
  // With no left neighbour, a = c = 0 and the predictor is always b.
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
  for (size_t i = head; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - PaethPredictor(row[i - step], prev[i], prev[i - step]));
  }
}

// Bytes 1, 255 and 128 add 1, 1 and 128, so the sum is 130. This is the measure that
// RowFilter::Filter compares.
uint64_t SignedSumScalar(const uint8_t* data, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += data[i] < 128 ? data[i] : 256 - data[i];
  return sum;
}

// The initialisers follow the member order of FilterKernels. The average and paeth members have
// the same function type, so swapping those two would still compile.
const FilterKernels kScalarKernels = {"scalar",      SubScalar,   UpScalar,
                                      AverageScalar, PaethScalar, SignedSumScalar};

#ifdef PNGMILL_FILTER_X86

// ---- SSE2 ----
// Unlike decoding, every encoder filter reads only unfiltered bytes, so each
// output byte is independent of the others and 16 go at once whatever the
// pixel step: the left neighbours are just an unaligned load `step` bytes
// back.

#define PNGMILL_TARGET(features) __attribute__((target(features)))

// The target attribute lets this function use SSE2 even when the rest of the build may not, so it
// must run only after CpuHas has confirmed the feature. A helper also needs a target that its
// callers include, or it can't be inlined into them.
PNGMILL_TARGET("sse2")
inline __m128i Load(const uint8_t* p) {
  // The unaligned form is needed because row + i - step can fall on any address.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

PNGMILL_TARGET("sse2")
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

PNGMILL_TARGET("sse2")
void SubSse2(const uint8_t* row, size_t n, size_t step, uint8_t* out) {
  const size_t head = step < n ? step : n;
  for (size_t i = 0; i < head; ++i) out[i] = row[i];
  size_t i = head;
  // A block starts at step or later, so the load `step` bytes back stays within the row, and i +
  // 16 <= n bounds the other end. For n = 40 and step = 4, blocks start at 4 and 20 and the scalar
  // loop does bytes 36 to 39.
  for (; i + 16 <= n; i += 16) Store(out + i, _mm_sub_epi8(Load(row + i), Load(row + i - step)));
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - step]);
}

PNGMILL_TARGET("sse2")
void UpSse2(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
  // Up has no left neighbour, so the blocks can start at byte 0 without a separate first pixel.
  size_t i = 0;
  for (; i + 16 <= n; i += 16) Store(out + i, _mm_sub_epi8(Load(row + i), Load(prev + i)));
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
}

PNGMILL_TARGET("sse2")
void AverageSse2(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out) {
  const size_t head = step < n ? step : n;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
  // Picks out the lowest bit of a ^ b, which is set when a + b is odd. For 3 and 4, pavgb gives 4
  // and the bit is 1, so the mean is 3; for 3 and 5 it gives 4 and the bit is 0.
  const __m128i one = _mm_set1_epi8(1);
  size_t i = head;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = Load(row + i - step);
    const __m128i b = Load(prev + i);
    // pavgb rounds up; taking away the low bit of a ^ b rounds down instead.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    Store(out + i, _mm_sub_epi8(Load(row + i), mean));
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - ((row[i - step] + prev[i]) >> 1));
}

// SSE2 has no 16-bit absolute value, so this takes the larger of v and -v. The values passed in
// lie between -510 and 510, so the negation can't overflow.
PNGMILL_TARGET("sse2")
inline __m128i Abs16Sse2(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

PNGMILL_TARGET("sse2")
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  // Works bit by bit, so each lane of the mask must be all ones or all zeros, as the compare
  // instructions leave it.
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// The predictor for 8 pixels' bytes widened to 16 bits.
PNGMILL_TARGET("sse2")
inline __m128i PaethPredictSse2(__m128i a, __m128i b, __m128i c) {
  const __m128i p = _mm_sub_epi16(b, c);
  const __m128i q = _mm_sub_epi16(a, c);
  const __m128i pa = Abs16Sse2(p);
  const __m128i pb = Abs16Sse2(q);
  const __m128i pc = Abs16Sse2(_mm_add_epi16(p, q));
  // SSE2 compares signed lanes for greater-than, so the scalar tests are negated: a is rejected
  // when pa > pb or pa > pc. Equal distances reject nothing, which keeps the tie order a, b, c.
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  return Select(notA, Select(notB, c, b), a);
}

PNGMILL_TARGET("sse2")
void PaethSse2(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out) {
  const size_t head = step < n ? step : n;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
  const __m128i zero = _mm_setzero_si128();
  size_t i = head;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = Load(row + i - step);
    const __m128i b = Load(prev + i);
    const __m128i c = Load(prev + i - step);
    // Interleaving with zero widens bytes 0 to 7 here and 8 to 15 below, since a + b - 2c doesn't
    // fit in a byte.
    const __m128i low = PaethPredictSse2(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                         _mm_unpacklo_epi8(c, zero));
    const __m128i high = PaethPredictSse2(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                          _mm_unpackhi_epi8(c, zero));
    // Packing restores the byte order of the two halves. Its saturation changes nothing, because
    // each lane holds one of a, b or c, all from 0 to 255.
    Store(out + i, _mm_sub_epi8(Load(row + i), _mm_packus_epi16(low, high)));
  }
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - PaethPredictor(row[i - step], prev[i], prev[i - step]));
  }
}

PNGMILL_TARGET("sse2")
uint64_t SignedSumSse2(const uint8_t* data, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = Load(data + i);
    // min(v, -v) as unsigned bytes is min(v, 256 - v), 0 for 0 and 128 for
    // 128; psadbw adds each half's 8 bytes.
    const __m128i magnitude = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
    // Each 64-bit half grows by at most 8 * 128 = 1024 per block, so the total can't overflow for
    // a row that fits in memory.
    total = _mm_add_epi64(total, _mm_sad_epu8(magnitude, zero));
  }
  uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(total)) +
                 static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
  for (; i < n; ++i) sum += data[i] < 128 ? data[i] : 256 - data[i];
  return sum;
}

const FilterKernels kSse2Kernels = {"sse2", SubSse2, UpSse2, AverageSse2, PaethSse2, SignedSumSse2};

// ---- SSE4.1 (with SSSE3's pabsw) ----
// Only Paeth changes: pabsw and pblendvb replace three instructions each.

PNGMILL_TARGET("sse4.1")
inline __m128i PaethPredictSse41(__m128i a, __m128i b, __m128i c) {
  const __m128i p = _mm_sub_epi16(b, c);
  const __m128i q = _mm_sub_epi16(a, c);
  const __m128i pa = _mm_abs_epi16(p);
  const __m128i pb = _mm_abs_epi16(q);
  const __m128i pc = _mm_abs_epi16(_mm_add_epi16(p, q));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  // blendv takes its second operand where the mask is set, so the arguments run the other way
  // round from Select.
  return _mm_blendv_epi8(a, _mm_blendv_epi8(b, c, notB), notA);
}

PNGMILL_TARGET("sse4.1")
void PaethSse41(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out) {
  const size_t head = step < n ? step : n;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
  const __m128i zero = _mm_setzero_si128();
  size_t i = head;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = Load(row + i - step);
    const __m128i b = Load(prev + i);
    const __m128i c = Load(prev + i - step);
    // The widening instruction reads the low 8 bytes only, so the high half is still interleaved
    // with zero.
    const __m128i low =
        PaethPredictSse41(_mm_cvtepu8_epi16(a), _mm_cvtepu8_epi16(b), _mm_cvtepu8_epi16(c));
    const __m128i high = PaethPredictSse41(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                           _mm_unpackhi_epi8(c, zero));
    Store(out + i, _mm_sub_epi8(Load(row + i), _mm_packus_epi16(low, high)));
  }
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - PaethPredictor(row[i - step], prev[i], prev[i - step]));
  }
}

// Four of the five kernels are the SSE2 ones, so this set needs both features, as
// SupportedFilterKernels checks.
const FilterKernels kSse41Kernels = {"sse4.1",    SubSse2,    UpSse2,
                                     AverageSse2, PaethSse41, SignedSumSse2};

// __builtin_cpu_supports takes a string literal, hence a branch for each name; a name not listed
// counts as unsupported. "sse4.1" also asks for SSSE3, because pabsw belongs to that extension.
bool CpuHas(const char* feature) {
  __builtin_cpu_init();
  if (__builtin_strcmp(feature, "sse2") == 0) return __builtin_cpu_supports("sse2");
  if (__builtin_strcmp(feature, "sse4.1") == 0) {
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  }
  return false;
}

#endif  // PNGMILL_FILTER_X86

// The list holds at least the scalar set, so back() is valid. The pointer refers to a static table
// and outlives the local vector.
const FilterKernels* ChooseKernels() {
  const std::vector<const FilterKernels*> sets = SupportedFilterKernels();
  return sets.back();
}

}  // namespace

const FilterKernels& ScalarFilterKernels() { return kScalarKernels; }

std::vector<const FilterKernels*> SupportedFilterKernels() {
  // Sets are pushed from the slowest to the fastest, because ChooseKernels takes the last one.
  std::vector<const FilterKernels*> sets{&kScalarKernels};
#ifdef PNGMILL_FILTER_X86
  if (CpuHas("sse2")) sets.push_back(&kSse2Kernels);
  if (CpuHas("sse2") && CpuHas("sse4.1")) sets.push_back(&kSse41Kernels);
#endif
#ifdef PNGMILL_NEON_FILTERS
  sets.push_back(&NeonFilterKernels());  // every aarch64 CPU has Neon
#endif
  return sets;
}

const FilterKernels& FastFilterKernels() {
  // Decided once; a function-local static is initialised exactly once even
  // when the first strips start on several threads together.
  static const FilterKernels* const chosen = ChooseKernels();
  return *chosen;
}

// The kernel table is kept by reference and must outlive this object. zeros_ is not written after
// this and stands in for the row above a first row; the two scratch rows hold filtered bytes
// without the type byte.
RowFilter::RowFilter(const FilterKernels& kernels, unsigned candidates, size_t rowBytes,
                     size_t step)
    : kernels_(kernels),
      candidates_(candidates),
      rowBytes_(rowBytes),
      step_(step),
      zeros_(rowBytes, 0),
      tryRow_(rowBytes),
      bestRow_(rowBytes) {}

void RowFilter::FilterWith(uint8_t type, const uint8_t* row, const uint8_t* prev, uint8_t* out) {
  // The kernels read the row above without a null test, so a missing one becomes a row of zeros,
  // as PNG defines it.
  const uint8_t* above = prev != nullptr ? prev : zeros_.data();
  out[0] = type;
  switch (type) {
    case kFilterSub:
      kernels_.sub(row, rowBytes_, step_, out + 1);
      break;
    case kFilterUp:
      kernels_.up(row, above, rowBytes_, out + 1);
      break;
    case kFilterAverage:
      kernels_.average(row, above, rowBytes_, step_, out + 1);
      break;
    case kFilterPaeth:
      kernels_.paeth(row, above, rowBytes_, step_, out + 1);
      break;
    default:
      // None and unknown types both end here. Rewriting the type byte keeps it in step with the
      // unfiltered bytes that follow.
      out[0] = kFilterNone;
      std::memcpy(out + 1, row, rowBytes_);
      break;
  }
}

void RowFilter::Filter(const uint8_t* row, const uint8_t* prev, uint8_t* out) {
  static constexpr unsigned kBits[] = {kFilterBitNone, kFilterBitSub, kFilterBitUp,
                                       kFilterBitAverage, kFilterBitPaeth};
  // A single candidate is used without measuring anything, as libpng does.
  for (uint8_t type = kFilterNone; type <= kFilterPaeth; ++type) {
    if (candidates_ == kBits[type]) return FilterWith(type, row, prev, out);
  }
  const uint8_t* above = prev != nullptr ? prev : zeros_.data();
  // libpng starts from SIZE_MAX - 256 when None is not a candidate, so the
  // first filter tried always wins against it.
  uint64_t least = UINT64_MAX - 256;
  uint8_t bestType = kFilterNone;
  // With None the filtered bytes are the row itself, so it is scored in place and costs no copy.
  const uint8_t* best = row;
  if ((candidates_ & kFilterBitNone) != 0) least = kernels_.signedSum(row, rowBytes_);
  // The two scratch rows take turns. When a trial wins, the swap below moves the next trial to the
  // other buffer, so `best` is not overwritten and one copy at the end is enough. If Sub wins in
  // tryRow_, Up is tried in bestRow_; if Up wins too, Average overwrites Sub.
  uint8_t* trial = tryRow_.data();
  uint8_t* kept = bestRow_.data();
  for (uint8_t type = kFilterSub; type <= kFilterPaeth; ++type) {
    if ((candidates_ & kBits[type]) == 0) continue;
    switch (type) {
      case kFilterSub:
        kernels_.sub(row, rowBytes_, step_, trial);
        break;
      case kFilterUp:
        kernels_.up(row, above, rowBytes_, trial);
        break;
      case kFilterAverage:
        kernels_.average(row, above, rowBytes_, step_, trial);
        break;
      default:
        kernels_.paeth(row, above, rowBytes_, step_, trial);
        break;
    }
    // Strictly less: a tie keeps the earlier filter.
    const uint64_t sum = kernels_.signedSum(trial, rowBytes_);
    if (sum < least) {
      least = sum;
      bestType = type;
      best = trial;
      std::swap(trial, kept);
    }
  }
  out[0] = bestType;
  std::memcpy(out + 1, best, rowBytes_);
}

}  // namespace pngmill
