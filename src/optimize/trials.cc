#include "optimize/trials.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <zopfli/deflate.h>
#include <zopfli/zopfli.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "encode/filter.h"

namespace pngmill {
namespace optimizer {

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// Brute force measures a row with the rows just before it (kBruteRows of
// them, at most kBruteContext bytes), so that a filter that repeats what came
// before wins.
constexpr size_t kBruteRows = 4;
constexpr size_t kBruteContext = 64 << 10;
constexpr int kBruteLevel = 1;

// A transient block of its own mapping. A trial's strip buffers are a few
// MiB each, on up to eight threads at once: from malloc, each thread's arena
// would keep them after they are freed, and the process would hold every
// arena's high-water mark; a mapping goes back to the kernel at once, and
// pages never touched (the end of a compressor's bound) never count.
class MappedBytes {
 public:
  explicit MappedBytes(size_t size) : size_(size) {
    if (size == 0) return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
  }
  ~MappedBytes() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_;
};

// Scores the five filtered versions of a row; the least score wins, ties to
// the earlier filter.
class RowChooser {
 public:
  RowChooser(Strategy strategy, size_t rowBytes) : strategy_(strategy) {
    if (strategy == Strategy::kBigrams) seen_.assign(65536 / 64, 0);
    if (strategy == Strategy::kBigramEntropy) counts_.assign(65536, 0);
    if (strategy == Strategy::kBrute) {
      compressor_.reset(libdeflate_alloc_compressor(kBruteLevel));
      if (compressor_ == nullptr) throw std::bad_alloc();
      context_ = std::min(kBruteContext, kBruteRows * (rowBytes + 1));
      joined_.resize(context_ + rowBytes + 1);
      packed_.resize(libdeflate_deflate_compress_bound(compressor_.get(), joined_.size()));
    }
  }

  // `row` is the filter byte and n filtered bytes; `before` the filtered
  // bytes of this strip so far (brute force's context).
  double Score(const uint8_t* row, size_t n, const uint8_t* before, size_t beforeLength) {
    const uint8_t* data = row + 1;
    switch (strategy_) {
      case Strategy::kMinSum:
        return static_cast<double>(FastFilterKernels().signedSum(data, n));
      case Strategy::kEntropy: {
        uint32_t counts[256] = {};
        for (size_t i = 0; i < n; ++i) counts[data[i]]++;
        double sum = 0;
        for (uint32_t c : counts) {
          if (c > 1) sum -= c * std::log2(static_cast<double>(c));
        }
        return sum;
      }
      case Strategy::kBigrams: {
        uint32_t distinct = 0;
        touched_.clear();
        for (size_t i = 1; i < n; ++i) {
          const unsigned pair = (unsigned{data[i - 1]} << 8) | data[i];
          uint64_t& word = seen_[pair >> 6];
          const uint64_t bit = uint64_t{1} << (pair & 63);
          if ((word & bit) == 0) {
            if (word == 0) touched_.push_back(pair >> 6);
            word |= bit;
            distinct++;
          }
        }
        for (unsigned w : touched_) seen_[w] = 0;
        return distinct;
      }
      case Strategy::kBigramEntropy: {
        double sum = 0;
        touched_.clear();
        for (size_t i = 1; i < n; ++i) {
          const unsigned pair = (unsigned{data[i - 1]} << 8) | data[i];
          if (counts_[pair]++ == 0) touched_.push_back(pair);
        }
        for (unsigned pair : touched_) {
          const uint32_t c = counts_[pair];
          if (c > 1) sum -= c * std::log2(static_cast<double>(c));
          counts_[pair] = 0;
        }
        return sum;
      }
      default: {
        const size_t context = std::min(beforeLength, context_);
        std::memcpy(joined_.data(), before + beforeLength - context, context);
        std::memcpy(joined_.data() + context, row, n + 1);
        return static_cast<double>(libdeflate_deflate_compress(
            compressor_.get(), joined_.data(), context + n + 1, packed_.data(), packed_.size()));
      }
    }
  }

 private:
  Strategy strategy_;
  size_t context_ = 0;
  std::vector<uint64_t> seen_;
  std::vector<uint32_t> counts_;
  std::vector<unsigned> touched_;
  Compressor compressor_;
  std::vector<uint8_t> joined_;
  std::vector<uint8_t> packed_;
};

// One row filtered with filter `type` into out[0 .. n] (type byte first).
void FilterWith(uint8_t type, const uint8_t* row, const uint8_t* prev, size_t n, size_t step,
                uint8_t* out) {
  const FilterKernels& k = FastFilterKernels();
  out[0] = type;
  switch (type) {
    case kFilterNone:
      std::memcpy(out + 1, row, n);
      break;
    case kFilterSub:
      k.sub(row, n, step, out + 1);
      break;
    case kFilterUp:
      k.up(row, prev, n, out + 1);
      break;
    case kFilterAverage:
      k.average(row, prev, n, step, out + 1);
      break;
    default:
      k.paeth(row, prev, n, step, out + 1);
  }
}

// The empty stored block that ends a strip on a byte boundary with nothing
// pending (see strips.h), after zopfli's blocks, which end at bit `bit`
// (0 to 7) of their last byte.
void AppendEmptyStoredBlock(std::vector<uint8_t>* out, unsigned bit) {
  // BFINAL 0 and BTYPE 00 are three zero bits: they fit in the last byte's
  // padding unless fewer than three bits are left there.
  if (bit == 0 || bit > 5) out->push_back(0);
  const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
  out->insert(out->end(), tail, tail + 4);
}

}  // namespace

const char* StrategyName(Strategy strategy) {
  static const char* const kNames[] = {"none",   "sub",     "up",      "average", "paeth",
                                       "minsum", "entropy", "bigrams", "bigent",  "brute"};
  static_assert(sizeof kNames / sizeof kNames[0] == kStrategyCount, "a name for every strategy");
  return kNames[static_cast<int>(strategy)];
}

void FilterStrip(const StripPlan& plan, size_t index, Strategy strategy, uint8_t* out) {
  const ImageDataInput& input = plan.input;
  const Strip& strip = plan.strips[index];
  size_t block = static_cast<size_t>(
      std::upper_bound(plan.blockStarts.begin(), plan.blockStarts.end(), strip.firstRow) -
      plan.blockStarts.begin() - 1);
  uint64_t row = strip.firstRow - plan.blockStarts[block];
  const size_t step = input.step;
  const bool fixed = static_cast<int>(strategy) <= static_cast<int>(Strategy::kPaeth);
  uint8_t* const start = out;
  std::vector<uint8_t> zeros, candidates;
  std::unique_ptr<RowChooser> chooser;
  for (uint64_t done = 0; done < strip.rowCount; ++block, row = 0) {
    const RowBlock& rows = input.blocks[block];
    const size_t n = rows.rowBytes;
    const size_t filtered = n + 1;
    if (zeros.size() < n) zeros.assign(n, 0);
    if (!fixed) {
      candidates.resize(5 * filtered);
      chooser.reset(new RowChooser(strategy, n));
    }
    for (; row < rows.rowCount && done < strip.rowCount; ++row, ++done) {
      const uint8_t* source = rows.rows + row * rows.stride;
      const uint8_t* prev = row > 0 ? source - rows.stride : zeros.data();
      if (fixed) {
        FilterWith(static_cast<uint8_t>(strategy), source, prev, n, step, out);
      } else {
        int best = 0;
        double bestScore = 0;
        for (int type = 0; type < 5; ++type) {
          uint8_t* candidate = &candidates[type * filtered];
          FilterWith(static_cast<uint8_t>(type), source, prev, n, step, candidate);
          const double score =
              chooser->Score(candidate, n, start, static_cast<size_t>(out - start));
          if (type == 0 || score < bestScore) {
            best = type;
            bestScore = score;
          }
        }
        std::memcpy(out, &candidates[best * filtered], filtered);
      }
      out += filtered;
    }
  }
}

StripResult DeflateStrip(const uint8_t* data, size_t n, int effort, int iterations, bool last,
                         bool sizeOnly) noexcept {
  StripResult result;
  try {
    if (effort >= kZopfli) {
      ZopfliOptions options;
      ZopfliInitOptions(&options);
      options.numiterations = std::max(1, iterations);
      unsigned char bit = 0;
      unsigned char* packed = nullptr;
      size_t size = 0;
      ZopfliDeflate(&options, 2, last ? 1 : 0, data, n, &bit, &packed, &size);
      if (packed == nullptr) throw std::bad_alloc();
      result.deflate.assign(packed, packed + size);
      std::free(packed);
      if (!last) AppendEmptyStoredBlock(&result.deflate, bit);
    } else {
      Compressor compressor(libdeflate_alloc_compressor(std::max(1, effort)));
      if (compressor == nullptr) throw std::bad_alloc();
      MappedBytes out(JoinableBound(compressor.get(), n));
      const size_t size = DeflateJoinable(compressor.get(), data, n, last, out.data(), out.size());
      if (size == 0) {
        result.failure = kStripsFailed;
        return result;
      }
      if (sizeOnly) {
        result.adler = static_cast<uint32_t>(size);
        return result;
      }
      result.deflate.assign(out.data(), out.data() + size);
    }
    if (sizeOnly) {
      result.adler = static_cast<uint32_t>(result.deflate.size());
      result.deflate = std::vector<uint8_t>();
      return result;
    }
    result.adler = libdeflate_adler32(1, data, n);
  } catch (...) {
    result.deflate = std::vector<uint8_t>();
    result.failure = kStripsFailed;
  }
  return result;
}

StripResult RunTrialStrip(const StripPlan& plan, size_t index, Strategy strategy, int effort,
                          int iterations, bool sizeOnly) noexcept {
  try {
    MappedBytes filtered(static_cast<size_t>(plan.strips[index].filteredBytes));
    FilterStrip(plan, index, strategy, filtered.data());
    return DeflateStrip(filtered.data(), filtered.size(), effort, iterations,
                        index + 1 == plan.strips.size(), sizeOnly);
  } catch (...) {
    StripResult result;
    result.failure = kStripsFailed;
    return result;
  }
}

}  // namespace optimizer
}  // namespace pngmill
