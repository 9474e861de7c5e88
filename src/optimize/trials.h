// trials: the image data of one candidate image made in several ways, to keep
// the smallest: a filter strategy (which of the five PNG filters each row
// takes) and a deflate effort (libdeflate's levels, or zopfli's iterated
// optimal parse).
//
// Filter strategies, per row among None, Sub, Up, Average and Paeth:
//   the five fixed filters;
//   minsum   libpng's heuristic: least sum of the filtered bytes read as
//            signed (ties to the earlier filter);
//   entropy  least Shannon entropy of the filtered bytes;
//   bigrams  fewest distinct pairs of neighbouring filtered bytes;
//   bigent   least entropy of those pairs;
//   brute    smallest output of a fast deflate over the row and the rows
//            just before it, the closest measure of what deflate will do.
//
// The rows are cut into strips as the parallel encoder cuts them
// (strips.h): each strip is filtered and compressed alone and joined into
// one zlib stream. A small image is one strip, compressed as a whole; a large
// one is cut so that trials need no more memory than a few strips each.
//
// No Node.js, V8 or NAN type appears here.
#ifndef PNGMILL_OPTIMIZE_TRIALS_H_
#define PNGMILL_OPTIMIZE_TRIALS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode/strips.h"

namespace pngmill {
namespace optimizer {

enum class Strategy : uint8_t {
  kNone,
  kSub,
  kUp,
  kAverage,
  kPaeth,
  kMinSum,
  kEntropy,
  kBigrams,
  kBigramEntropy,
  kBrute,
};
constexpr int kStrategyCount = 10;
const char* StrategyName(Strategy strategy);

// Deflate efforts: libdeflate's levels 1 to 12, and above them zopfli.
constexpr int kMaxDeflateLevel = 12;
constexpr int kZopfli = 13;

// Filters strip `index` of `plan` with `strategy` into `out`
// (the strip's filteredBytes). Throws std::bad_alloc.
void FilterStrip(const StripPlan& plan, size_t index, Strategy strategy, uint8_t* out);

// Raw DEFLATE of `n` bytes at `data` at `effort` (1 to kZopfli), joinable as
// the strips of strips.h are unless `last`; `iterations` for zopfli. With
// `sizeOnly` the data is dropped and its size is given in `adler`'s place.
// Never throws: a failure is in the result.
StripResult DeflateStrip(const uint8_t* data, size_t n, int effort, int iterations, bool last,
                         bool sizeOnly = false) noexcept;

// Filters and compresses strip `index`. Never throws.
StripResult RunTrialStrip(const StripPlan& plan, size_t index, Strategy strategy, int effort,
                          int iterations, bool sizeOnly = false) noexcept;

}  // namespace optimizer
}  // namespace pngmill

#endif  // PNGMILL_OPTIMIZE_TRIALS_H_
