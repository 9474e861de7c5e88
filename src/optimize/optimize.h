// optimize: a PNG file made smaller without changing what it holds. The
// image is decoded, its lossless reductions are found (reduce.h), the
// candidate formats are measured on a sample of the image with a fast
// deflate, and the best ones are written again with several filter
// strategies and deflate efforts (trials.h); the smallest result is decoded
// again and compared with the input, pixel by pixel as 16-bit RGBA and chunk
// by chunk, before it is returned. When nothing smaller is found the input
// is the result.
//
// The file is handled as chunks: every chunk of the input is written back as
// its bytes, in its place, except those that carry the image itself (IHDR,
// PLTE, tRNS, IDAT, IEND), which are written anew, and those whose values
// depend on the format (bKGD, sBIT), which follow it. PLTE, tRNS and bKGD are
// written together where the input had them (a new PLTE goes after the last
// chunk that must come before it). Dropped only on request: `strip`. An
// animated file (acTL) is returned as it is.
//
// The work is a sequence of steps, each run alone (Step), each followed by a
// set of independent tasks (RunTask) that any executor may run at once on
// any threads: a synchronous call on a few std::threads, an asynchronous one
// as jobs on libuv's pool.
//
// No Node.js, V8 or NAN type appears here.
#ifndef PNGMILL_OPTIMIZE_OPTIMIZE_H_
#define PNGMILL_OPTIMIZE_OPTIMIZE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/engine/chunks.h"
#include "decode/engine/fast_read.h"
#include "encode/strips.h"
#include "optimize/reduce.h"
#include "optimize/trials.h"

namespace pngmill {
namespace optimizer {

constexpr int kMaxLevel = 7;  // 'max'

struct OptimizeOptions {
  int level = 2;  // 0 to 6, kMaxLevel for 'max'
  bool reduce = true;
  int interlace = -1;  // -1 as the input, 0 none, 1 Adam7
  // Filter strategies to try; empty for the level's.
  std::vector<Strategy> filters;
  int effort = 0;                       // 0 for the level's; 1 to 12 libdeflate's level, kZopfli
  bool stripSafe = false;               // drop text, tIME and private chunks
  std::vector<std::string> stripTypes;  // and these chunk types
  bool freeAlpha = false;
};

// Why an optimize failed.
enum class OptimizeFault : uint8_t {
  kDecode,  // the input does not decode: `failure` says how
  kVerify,  // the result did not decode to the input (a fault of this module)
  kMemory,
  kCancelled,
};

struct OptimizeError {
  OptimizeFault fault;
  engine::Failure failure = engine::Failure::kCorrupt;
  std::string message;
};

// Messages.
extern const char kOptimizeOutOfMemory[];
extern const char kOptimizeCancelled[];

class Optimizer {
 public:
  // `png` (length bytes) must stay readable until the optimizer is done.
  Optimizer(const uint8_t* png, size_t length, OptimizeOptions options);
  ~Optimizer();
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  // The next step; then the tasks it set up are TaskCount(). Throws
  // OptimizeError. Done() once the last step has run.
  void Step();
  size_t TaskCount() const { return tasks_.size(); }
  // Task `index` of the current step. Thread safe against the other tasks
  // of the step; never throws (a failure is reported by the next Step).
  void RunTask(size_t index) noexcept;
  bool Done() const { return stage_ == kDone; }

  // Stops at the next step or task; thread safe.
  void Cancel() { cancelled_.store(true); }

  // The result: true when the input is the result (nothing smaller, or an
  // animated file); else the new file.
  bool Unchanged() const { return unchanged_; }
  std::vector<uint8_t>& Result() { return result_; }
  // What was chosen, for reports: format, strategy, effort.
  const std::string& Summary() const { return summary_; }

 private:
  enum Stage { kStart, kEvaluate, kTrials, kLastRound, kFinish, kDone };

  struct Subject {
    Candidate candidate;
    Image image;
    std::vector<uint8_t> passes;
    StripPlan plan;
  };
  struct Trial {
    size_t subject = 0;
    Strategy strategy = Strategy::kMinSum;
    int effort = 12;
    bool keep = true;  // keep the strips' data, not only their sizes
    std::vector<StripResult> strips;
    uint64_t size = 0;
    bool failed = false;
  };
  struct Task {
    size_t trial;
    size_t strip;
  };

  void Start();
  void Choose();
  void PlanTrials();
  void PickBest();
  void Finish();
  void PlanSubject(Subject* subject);
  bool EffectiveInterlace() const;
  std::vector<uint8_t> Assemble(const Format& format, const std::vector<uint8_t>& stream) const;
  void Verify(const std::vector<uint8_t>& file, const Format& format);
  void CheckCancelled() const;
  bool Stripped(const engine::ChunkView& chunk) const;

  const uint8_t* png_;
  size_t length_;
  OptimizeOptions options_;
  std::atomic<bool> cancelled_{false};
  Stage stage_ = kStart;

  std::vector<engine::ChunkView> chunks_;
  engine::Decoded decoded_;
  Image input_;
  bool inputInterlaced_ = false;
  Constraints constraints_;
  std::vector<Candidate> candidates_;
  Image sample_;
  std::vector<uint64_t> evaluated_;

  std::vector<std::unique_ptr<Subject>> subjects_;
  std::vector<Trial> trials_;
  std::vector<Task> tasks_;
  size_t best_ = SIZE_MAX;
  int finalEffort_ = kMaxDeflateLevel;

  bool unchanged_ = false;
  std::vector<uint8_t> result_;
  std::string summary_;
};

// Runs every step and task on the calling thread and up to `threads - 1`
// more std::threads. Throws OptimizeError.
void RunOptimizer(Optimizer* optimizer, unsigned threads);

}  // namespace optimizer
}  // namespace pngmill

#endif  // PNGMILL_OPTIMIZE_OPTIMIZE_H_
