/*
 * Shrinks a PNG by encoding its pixels again in several formats and filter strategies, keeping the
 * outcome when it is smaller than the input and passes a decode check. Work goes in rounds: Step()
 * does the serial part of a stage and fills tasks_, RunTask() is then called for each index, on
 * several threads if wanted, and the next Step() reads what the tasks left. Stages run from
 * decoding and measuring candidates on a sample, through trials and a possible second round, to
 * assembling and checking. Step() must not overlap running tasks, and it reports failure by
 * throwing an OptimizeError.
 */
#include "optimize/optimize.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "decode/strip_index.h"
#include "encode/fast_png.h"

namespace pngmill {
namespace optimizer {

const char kOptimizeOutOfMemory[] = "out of memory optimizing the PNG file";
const char kOptimizeCancelled[] = "The operation was aborted";

namespace {

// What each level tries.
struct Preset {
  bool evaluate;  // measure the candidate formats (else: a palette if one fits)
  std::vector<PaletteOrder> orders;
  std::vector<Strategy> strategies;
  // The compression level of the trials when the options name none; large images are first ranked
  // at kChooseEffort instead.
  int effort;
  size_t subjects;  // candidate formats given the full trials
  // How many trials zopfli compresses again. At 0 it still runs on one trial when the options ask
  // for it by effort.
  size_t zopfliTrials;
  size_t finalists = 1;  // ranked trials compressed again at the full effort
};

// Gives a level its search. Levels 0 to 2 have lists of their own; any other value takes the
// default branch and builds on level 3. Level 4 adds the brute strategy, level 5 gives two formats
// the full trials and higher ones three, and kMaxLevel adds two zopfli trials. The braces fill
// Preset in the order of its fields, so a new field in the middle shifts the values here.
Preset PresetFor(int level) {
  using S = Strategy;
  using O = PaletteOrder;
  switch (level) {
    case 0:
      return {false, {O::kLuma}, {S::kMinSum}, 8, 1, 0};
    case 1:
      return {true, {O::kLuma, O::kKeep}, {S::kNone, S::kMinSum}, 10, 1, 0};
    case 2:
      return {true,
              {O::kLuma, O::kFrequency, O::kKeep},
              {S::kNone, S::kMinSum, S::kEntropy, S::kBigrams, S::kBigramEntropy},
              12,
              1,
              0,
              2};
    case 3:
    case 4:
    case 5:
    case 6:
    default: {
      Preset p{
          true,
          {O::kLuma, O::kFrequency, O::kKeep, O::kFirstUse},
          {S::kNone, S::kSub, S::kUp, S::kAverage, S::kPaeth, S::kMinSum, S::kEntropy, S::kBigrams},
          12,
          1,
          0};
      p.finalists = 2;
      if (level >= 4) p.strategies.push_back(S::kBrute);
      if (level >= 5) p.subjects = level == 5 ? 2 : 3;
      if (level >= kMaxLevel) p.zopfliTrials = 2;
      return p;
    }
  }
}

// The candidates are measured on at most this many bytes of rows, in bands
// spread over the image.
constexpr uint64_t kSampleBytes = 4 << 20;
// Rows are sampled in runs because PNG filters predict from the row above: in a band of 16, 15
// rows keep their true neighbour, and the first meets a row from elsewhere.
constexpr uint32_t kSampleBand = 16;
// Rows up to this many filtered bytes are compressed as one piece; larger
// images in strips of kTrialStripBytes, so that trials run side by side
// hold a few strips each rather than the whole image.
constexpr uint64_t kWholeBytes = 8 << 20;
constexpr uint64_t kTrialStripBytes = 2 << 20;
// Above this many filtered bytes the strategies are ranked at kChooseEffort.
constexpr uint64_t kChooseFastBytes = 2 << 20;
// Ranks strategies cheaply; PickBest() then repeats the leaders at finalEffort_, so this level
// does not reach the result when the full effort is higher.
constexpr int kChooseEffort = 6;
// More than one candidate format gets the full trials only below this.
constexpr uint64_t kManySubjectsBytes = 8 << 20;
// The largest IDAT chunk written.
constexpr size_t kMaxIdat = 0x7FFFFFFF;

bool IsType(const engine::ChunkView& chunk, const char* type) {
  return std::memcmp(chunk.type, type, 4) == 0;
}

bool OneOf(const engine::ChunkView& chunk, std::initializer_list<const char*> types) {
  for (const char* type : types) {
    if (IsType(chunk, type)) return true;
  }
  return false;
}

OptimizeError Fault(OptimizeFault fault, std::string message) {
  OptimizeError error;
  error.fault = fault;
  error.message = std::move(message);
  return error;
}

// Appends in big-endian order, as PNG stores its integers: 13 becomes 00 00 00 0D.
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Writes one chunk as length, type, data and CRC. The CRC covers type and data but not the length.
// The length must fit PNG's 31 bits, which is why Assemble() cuts the image data at kMaxIdat.
void PutChunk(std::vector<uint8_t>* out, const char* type, const uint8_t* data, size_t length) {
  Put32(out, static_cast<uint32_t>(length));
  const uint8_t* t = reinterpret_cast<const uint8_t*>(type);
  out->insert(out->end(), t, t + 4);
  out->insert(out->end(), data, data + length);
  uLong crc = crc32(0, t, 4);
  // An empty chunk may come with a null pointer, as IEND does, and zlib's crc32() answers a null
  // buffer with its initial value, which would throw away the CRC of the type.
  if (length > 0) crc = crc32(crc, data, static_cast<uInt>(length));
  Put32(out, static_cast<uint32_t>(crc));
}

void PutChunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& data) {
  PutChunk(out, type, data.data(), data.size());
}

// The format the decoder found, with the palette and tRNS it reports.
Format FormatOf(const engine::Decoded& decoded) {
  Format f;
  f.width = decoded.file.width;
  f.height = decoded.file.height;
  f.bitDepth = decoded.file.bitDepth;
  f.colorType = decoded.file.colorType;
  // An RGB image may carry a suggested palette, so it is taken for those colour types too; the
  // grey types take none.
  if (decoded.chunks.palette && f.colorType != kGrey && f.colorType != kGreyAlpha) {
    f.palette = *decoded.chunks.palette;
  }
  if (f.colorType == kPalette && decoded.chunks.paletteAlphas) {
    f.paletteAlpha = *decoded.chunks.paletteAlphas;
    // Trailing opaque entries say nothing.
    while (!f.paletteAlpha.empty() && f.paletteAlpha.back() == 255) f.paletteAlpha.pop_back();
  }
  // Grey and RGB images mark one colour as transparent. Grey uses key[0] alone and RGB all three,
  // the layout that Assemble() writes back as tRNS.
  if ((f.colorType == kGrey || f.colorType == kRgb) && decoded.chunks.transparentColor) {
    const engine::Color16& c = *decoded.chunks.transparentColor;
    f.hasKey = true;
    if (f.colorType == kGrey) {
      f.key[0] = c.gray;
    } else {
      f.key[0] = c.red;
      f.key[1] = c.green;
      f.key[2] = c.blue;
    }
  }
  return f;
}

// Tells running out of memory apart from a bad file, and uses `what` when the decoder left no
// message.
OptimizeError DecodeFault(const engine::Decoded& decoded, const char* what) {
  OptimizeError error;
  error.fault = decoded.report.failure == engine::Failure::kMemory ? OptimizeFault::kMemory
                                                                   : OptimizeFault::kDecode;
  error.failure = decoded.report.failure;
  error.message = decoded.report.error.empty() ? what : decoded.report.error;
  return error;
}

}  // namespace

Optimizer::Optimizer(const uint8_t* png, size_t length, OptimizeOptions options)
    : png_(png), length_(length), options_(std::move(options)) {}

// Frees the decoded input wherever the run stopped, including after an exception from Step().
Optimizer::~Optimizer() { engine::FreeDecoded(&decoded_); }

void Optimizer::CheckCancelled() const {
  if (cancelled_.load()) throw Fault(OptimizeFault::kCancelled, kOptimizeCancelled);
}

// Runs the serial part of the current stage. The caller must have finished all tasks of the
// previous round, since their list is cleared here and their results are read. Cancellation is
// checked first: tasks that saw the flag returned without a result, and must not be taken for
// finished ones.
void Optimizer::Step() {
  CheckCancelled();
  tasks_.clear();
  try {
    switch (stage_) {
      case kStart:
        Start();
        break;
      case kEvaluate:
        Choose();
        PlanTrials();
        break;
      // Both rounds end in the same comparison; PickBest() looks at stage_ to decide whether
      // another round may follow.
      case kTrials:
      case kLastRound:
        PickBest();
        break;
      case kFinish:
        Finish();
        break;
      case kDone:
        break;
    }
  } catch (const std::bad_alloc&) {
    throw Fault(OptimizeFault::kMemory, kOptimizeOutOfMemory);
  }
}

// A negative option keeps the input's own interlacing, which Start() records, so the answer holds
// only after Start() has got that far.
bool Optimizer::EffectiveInterlace() const {
  if (options_.interlace >= 0) return options_.interlace == 1;
  return inputInterlaced_;
}

// Decodes the input, turns away files that are to stay as they are, and lists the formats that
// could hold the image. When there is something to measure, it also prepares the sample and one
// task per candidate; otherwise the stage has no tasks and the next Step() goes straight to
// choosing.
void Optimizer::Start() {
  std::string error;
  if (!engine::ListChunks(png_, length_, &chunks_, &error)) {
    OptimizeError fault = Fault(OptimizeFault::kDecode, error);
    // A wrong signature gets its own failure code. The length is tested first so that a shorter
    // input is not read past its end.
    if (length_ < 8 || std::memcmp(png_, "\x89PNG\r\n\x1a\n", 8) != 0) {
      fault.failure = engine::Failure::kSignature;
    }
    throw fault;
  }
  engine::Options decodeOptions;
  decodeOptions.format = engine::Format::kRaw;
  decodeOptions.readText = true;
  if (!engine::FastDecode(png_, length_, decodeOptions, &decoded_)) {
    throw DecodeFault(decoded_, "the PNG file does not decode");
  }
  // Files this module leaves alone: animated ones (every frame would need
  // the new format), and image data interrupted by other chunks.
  size_t first = SIZE_MAX, last = 0, plte = SIZE_MAX, trns = SIZE_MAX;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    const engine::ChunkView& c = chunks_[i];
    if (IsType(c, "acTL")) {
      unchanged_ = true;
      summary_ = "animated: left as it is";
    }
    if (IsType(c, "IDAT")) {
      first = std::min(first, i);
      last = i;
    }
    if (IsType(c, "PLTE") && plte == SIZE_MAX) plte = i;
    if (IsType(c, "tRNS") && trns == SIZE_MAX) trns = i;
  }
  // Without any IDAT `first` is still SIZE_MAX and the loop does not run. Assemble() depends on
  // this test: it copies what lies before the first IDAT and after the last, and nothing in
  // between.
  for (size_t i = first; i <= last && first != SIZE_MAX; ++i) {
    if (!IsType(chunks_[i], "IDAT")) unchanged_ = true;
  }
  // An RGB image's tRNS before its PLTE is not applied by the decoder.
  if (trns < plte && plte < first && decoded_.file.colorType != kPalette) unchanged_ = true;
  if (unchanged_) {
    if (summary_.empty()) summary_ = "unusual chunk order: left as it is";
    stage_ = kDone;
    return;
  }

  input_.format = FormatOf(decoded_);
  // Borrowed from decoded_, not copied: whoever frees decoded_ must also reset this pointer, as
  // Choose() does.
  input_.rows = decoded_.pixels;
  inputInterlaced_ = decoded_.file.interlace != 0;
  const std::vector<uint8_t>* bkgd = nullptr;
  const std::vector<uint8_t>* sbit = nullptr;
  std::vector<uint8_t> bkgdData, sbitData;
  bool hist = false;
  // A null pointer means the chunk is absent, which differs from a chunk with no data. Of repeated
  // chunks the first counts.
  for (size_t i = 0; i < first; ++i) {
    const engine::ChunkView& c = chunks_[i];
    if (IsType(c, "bKGD") && bkgd == nullptr) {
      bkgdData.assign(c.data, c.data + c.length);
      bkgd = &bkgdData;
    }
    if (IsType(c, "sBIT") && sbit == nullptr) {
      sbitData.assign(c.data, c.data + c.length);
      sbit = &sbitData;
    }
    if (IsType(c, "hIST")) hist = true;
  }
  constraints_ = ReadConstraints(input_.format, bkgd, sbit, hist);
  // An ICC profile describes either grey or colour data, so one that stays in the file ties the
  // candidates to the input's kind. One about to be stripped sets no limit.
  for (size_t i = 0; i < first; ++i) {
    if (IsType(chunks_[i], "iCCP") && !Stripped(chunks_[i])) {
      const uint8_t ct = input_.format.colorType;
      constraints_.profileGrey = ct == kGrey || ct == kGreyAlpha;
    }
  }
  const Preset preset = PresetFor(options_.level);
  ReduceOptions reduce;
  reduce.reduce = options_.reduce;
  reduce.freeAlpha = options_.freeAlpha;
  reduce.orders = preset.orders;
  candidates_ = FindCandidates(input_, constraints_, reduce);
  // Sized before the tasks start, so that each can write its own element without a lock.
  evaluated_.assign(candidates_.size(), 0);
  stage_ = kEvaluate;
  // Choose() tests the same two conditions to know that evaluated_ holds no measurements; the two
  // places must agree.
  if (candidates_.size() == 1 || !preset.evaluate) return;

  // The sample: bands of rows spread over the image.
  const Format& f = input_.format;
  const uint64_t rowBytes = f.RowBytes();
  const uint64_t all = rowBytes * f.height;
  sample_.format = f;
  if (all <= kSampleBytes) {
    sample_.rows = input_.rows;
  } else {
    // For 12000-byte rows and a height of 3000, 4194304 / 192000 gives 21 bands, 142 rows apart,
    // or 336 rows in all. Two or more bands cannot overlap, because here the image has more rows
    // than the bands together. The lower limit of 1 serves rows over 262144 bytes, where the
    // division gives 0 and the spacing would divide by it.
    const uint64_t bands = std::max<uint64_t>(1, kSampleBytes / (rowBytes * kSampleBand));
    const uint64_t spacing = f.height / bands;
    for (uint64_t b = 0; b < bands; ++b) {
      const uint64_t start = b * spacing;
      const uint64_t count = std::min<uint64_t>(kSampleBand, f.height - start);
      sample_.own.insert(sample_.own.end(), input_.rows + start * rowBytes,
                         input_.rows + (start + count) * rowBytes);
    }
    sample_.format.height = static_cast<uint32_t>(sample_.own.size() / rowBytes);
    // Taken after the last insert, since a growing vector moves its storage.
    sample_.rows = sample_.own.data();
  }
  for (size_t i = 0; i < candidates_.size(); ++i) tasks_.push_back(Task{i, 0});
}

// Cuts a subject's rows into the strips that its trials compress. Interlaced output is first
// rearranged into the Adam7 passes, whose buffer belongs to the subject and has to live as long as
// the trials read it.
void Optimizer::PlanSubject(Subject* s) {
  const Format& f = s->image.format;
  ImageDataInput input;
  input.step = f.Step();
  input.level = 12;
  if (EffectiveInterlace()) {
    CutAdam7Passes(s->image.rows, f.RowBytes(), f.width, f.height, f.bitDepth, f.colorType,
                   &s->passes, &input.blocks);
  } else {
    input.blocks.push_back(RowBlock{s->image.rows, static_cast<size_t>(f.RowBytes()),
                                    static_cast<size_t>(f.RowBytes()), f.height});
  }
  // Each row gains one byte in front for its filter type. An image up to kWholeBytes gets a strip
  // limit beyond any size, and so stays in one piece.
  const uint64_t filtered = (f.RowBytes() + 1) * f.height;
  input.stripBytes = filtered <= kWholeBytes ? uint64_t{1} << 62 : kTrialStripBytes;
  try {
    s->plan = PlanStrips(input);
  } catch (const char*) {
    // PlanStrips() throws a C string; as bad_alloc it reaches the handler in Step() and becomes a
    // kMemory fault.
    throw std::bad_alloc();
  }
}

// Turns the measurements into the subjects, the formats that get full trials, builds their pixels
// and plans their strips.
void Optimizer::Choose() {
  const Preset preset = PresetFor(options_.level);
  std::vector<size_t> order;
  for (size_t i = 0; i < candidates_.size(); ++i) order.push_back(i);
  if (!preset.evaluate || candidates_.size() == 1) {
    // Without measuring: a palette when one fits, else the smallest format.
    size_t pick = candidates_.size() > 1 ? 1 : 0;
    for (size_t i = 1; i < candidates_.size(); ++i) {
      if (candidates_[i].format.colorType == kPalette) {
        pick = i;
        break;
      }
    }
    order = {pick};
  } else {
    // Stable, so candidates that measure alike keep the order of FindCandidates().
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return evaluated_[a] < evaluated_[b]; });
  }
  size_t count = std::min(preset.subjects, order.size());
  if (input_.format.ImageBytes() > kManySubjectsBytes) count = 1;
  // Swapping with a temporary really returns the sample's memory before the subjects are built.
  // The sample may also point straight at the input's rows, so it is dropped before those can be
  // freed below.
  Image().own.swap(sample_.own);
  sample_ = Image();
  bool inputUsed = false;
  for (size_t k = 0; k < count; ++k) {
    std::unique_ptr<Subject> s(new Subject);
    s->candidate = candidates_[order[k]];
    if (s->candidate.sameAsInput) {
      s->image.format = input_.format;
      s->image.rows = input_.rows;
      inputUsed = true;
    } else {
      s->image = BuildImage(input_, s->candidate.format, options_.freeAlpha);
      s->image.rows = s->image.own.data();
    }
    subjects_.push_back(std::move(s));
  }
  for (auto& s : subjects_) PlanSubject(s.get());
  // The input's rows are decoded again for the check at the end.
  if (!inputUsed) {
    // When no subject reads the input's rows, they need not take up memory during the trials.
    // Verify() sees that the pixels are gone and decodes the file again.
    engine::FreeDecoded(&decoded_);
    input_.rows = nullptr;
  }
}

// Makes one trial for each pair of subject and strategy, and one task for each strip of a trial.
// Filters and effort from the options replace the preset's.
void Optimizer::PlanTrials() {
  const Preset preset = PresetFor(options_.level);
  const std::vector<Strategy>& strategies =
      options_.filters.empty() ? preset.strategies : options_.filters;
  int effort = options_.effort != 0 ? options_.effort : preset.effort;
  if (effort >= kZopfli) effort = kMaxDeflateLevel;  // zopfli runs on the best trials only
  finalEffort_ = effort;
  for (size_t s = 0; s < subjects_.size(); ++s) {
    const size_t strips = subjects_[s]->plan.strips.size();
    // Large images choose their strategy at a faster level and compress only
    // the winner at the full one: levels 10 to 12 cost several times level
    // 8 on them (most on smooth, repetitive images) and rank the strategies
    // alike.
    const bool large = subjects_[s]->plan.filteredBytes > kChooseFastBytes;
    const bool several = strategies.size() > 1;
    for (Strategy strategy : strategies) {
      Trial trial;
      trial.subject = s;
      trial.strategy = strategy;
      // An image of 3 MiB at level 3 has eight strategies, so they are ranked at level 6, not 12.
      // With a single strategy there is nothing to rank, and it runs at the full effort at once.
      trial.effort = large && several ? std::min(effort, kChooseEffort) : effort;
      // The compressed data is kept only if it could be the final result and is a single strip.
      // Otherwise the trial records sizes, and its winner is compressed again in the last round.
      trial.keep = strips == 1 && trial.effort == effort;
      // All strips exist before any task runs: tasks of one trial fill different elements at the
      // same time, and the vector must not move under them.
      trial.strips.resize(strips);
      trials_.push_back(std::move(trial));
      for (size_t k = 0; k < strips; ++k) tasks_.push_back(Task{trials_.size() - 1, k});
    }
  }
  stage_ = kTrials;
}

// Does one task of the current round and may run beside others with a different index. It reads
// shared state and writes one result slot, so no lock is needed. Once cancelled it returns at once
// and leaves its slot as it was.
void Optimizer::RunTask(size_t index) noexcept {
  if (cancelled_.load()) return;
  if (stage_ == kEvaluate) {
    // Candidate `index` on the sample: the better of no filter and libpng's
    // heuristic, at a fast level, plus what its PLTE and tRNS cost.
    try {
      const Candidate& c = candidates_[index];
      Image built;
      const Image* image = &sample_;
      // The candidate's format has the full image's height, which must give way to the sample's
      // before the rows are converted.
      if (!c.sameAsInput) {
        Format f = c.format;
        f.height = sample_.format.height;
        built = BuildImage(sample_, f, options_.freeAlpha);
        built.rows = built.own.data();
        image = &built;
      }
      const Format& f = image->format;
      ImageDataInput input;
      input.step = f.Step();
      input.level = 6;
      // The whole sample becomes one strip, which is why strip 0 below stands for all of it.
      input.stripBytes = uint64_t{1} << 62;
      input.blocks.push_back(RowBlock{image->rows, static_cast<size_t>(f.RowBytes()),
                                      static_cast<size_t>(f.RowBytes()), f.height});
      const StripPlan plan = PlanStrips(input);
      uint64_t best = UINT64_MAX;
      for (Strategy s : {Strategy::kNone, Strategy::kMinSum}) {
        const StripResult r = RunTrialStrip(plan, 0, s, 5, 0, /* sizeOnly */ true);
        if (r.failure == nullptr) best = std::min<uint64_t>(best, r.adler);
      }
      evaluated_[index] = best + c.format.palette.size() + c.format.paletteAlpha.size();
    } catch (...) {
      // An exception must not leave this noexcept function; the candidate ranks last instead.
      evaluated_[index] = UINT64_MAX;
    }
    return;
  }
  const Task task = tasks_[index];
  Trial& trial = trials_[task.trial];
  const Subject& subject = *subjects_[trial.subject];
  const uint64_t stripBytes = subject.plan.strips[task.strip].filteredBytes;
  // A strip of 204799 filtered bytes gets 15 iterations, one of 204800 gets 5.
  const int iterations = stripBytes < (200 << 10) ? 15 : 5;
  // A trial that only ranks keeps its strips' sizes (in `adler`'s place).
  trial.strips[task.strip] = RunTrialStrip(subject.plan, task.strip, trial.strategy, trial.effort,
                                           iterations, !trial.keep);
}

// Adds up the strips of each trial, finds the cheapest one, and either sets up the last round or
// settles best_. It runs after the first round and again after the last.
void Optimizer::PickBest() {
  // Sizes of every trial of this round.
  for (Trial& trial : trials_) {
    // A trial whose strips were dropped after the first round is out of the running, though it
    // keeps its place so that indexes stay valid.
    if (trial.strips.empty()) continue;
    trial.size = 0;
    trial.failed = false;
    for (const StripResult& r : trial.strips) {
      if (r.failure != nullptr) trial.failed = true;
      trial.size += trial.keep ? r.deflate.size() : r.adler;
    }
  }
  size_t best = SIZE_MAX;
  for (size_t i = 0; i < trials_.size(); ++i) {
    const Trial& t = trials_[i];
    if (t.failed || t.strips.empty()) continue;
    // Palette and alphas count as well: 10000 bytes of data with a 768-byte palette cost 10768 and
    // lose to 10700 bytes without one. On a tie the earlier trial stays.
    const uint64_t cost = t.size + subjects_[t.subject]->candidate.format.palette.size() +
                          subjects_[t.subject]->candidate.format.paletteAlpha.size();
    if (best == SIZE_MAX) {
      best = i;
      continue;
    }
    const Trial& b = trials_[best];
    const uint64_t bestCost = b.size + subjects_[b.subject]->candidate.format.palette.size() +
                              subjects_[b.subject]->candidate.format.paletteAlpha.size();
    if (cost < bestCost) best = i;
  }
  // Reached when each remaining trial had a strip that failed.
  if (best == SIZE_MAX) throw Fault(OptimizeFault::kMemory, kOptimizeOutOfMemory);

  const Preset preset = PresetFor(options_.level);
  // An effort given in the options decides alone: kZopfli turns it on at any level, another value
  // turns it off even where the preset has zopfli trials. The test of stage_ keeps the last round
  // from starting yet another.
  const bool zopfli = stage_ == kTrials && (options_.effort == kZopfli ||
                                            (options_.effort == 0 && preset.zopfliTrials > 0));
  if (stage_ == kTrials) {
    // The next round: zopfli on the best few trials, or the best trial
    // again with its data kept when only its size was.
    std::vector<size_t> order;
    for (size_t i = 0; i < trials_.size(); ++i) {
      if (!trials_[i].failed && !trials_[i].strips.empty()) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return trials_[a].size < trials_[b].size; });
    std::vector<Trial> again;
    if (zopfli) {
      const size_t count = std::max<size_t>(1, preset.zopfliTrials);
      for (size_t k = 0; k < order.size() && k < count; ++k) {
        Trial t;
        t.subject = trials_[order[k]].subject;
        t.strategy = trials_[order[k]].strategy;
        t.effort = kZopfli;
        t.keep = true;
        again.push_back(std::move(t));
      }
    } else if (!trials_[best].keep) {
      // Ranked at a faster level, the best few go again at the full one
      // from level 2 on: the fast level's order of the first two is often the
      // other way round (1.5 % on a photograph).
      const bool ranked = trials_[best].effort < finalEffort_;
      for (size_t k = 0; k < order.size() && k < (ranked ? preset.finalists : 1); ++k) {
        Trial t;
        t.subject = trials_[order[k]].subject;
        t.strategy = trials_[order[k]].strategy;
        t.effort = finalEffort_;
        t.keep = true;
        again.push_back(std::move(t));
      }
    }
    // Only the best kept trial's data stays.
    for (size_t i = 0; i < trials_.size(); ++i) {
      // Clearing the strips both frees memory and takes the trial out of the next comparison. A
      // best trial with its data stays in it, so the zopfli trials have to beat it.
      if (i != best || !trials_[i].keep) {
        trials_[i].strips = std::vector<StripResult>();
      }
    }
    if (!again.empty()) {
      if (!trials_[best].keep) best_ = SIZE_MAX;
      for (Trial& t : again) {
        const size_t strips = subjects_[t.subject]->plan.strips.size();
        t.strips.resize(strips);
        trials_.push_back(std::move(t));
        for (size_t k = 0; k < strips; ++k) tasks_.push_back(Task{trials_.size() - 1, k});
      }
      stage_ = kLastRound;
      return;
    }
  }
  best_ = best;
  stage_ = kFinish;
}

// Builds the output file from the compressed stream and the input's other chunks. If the format is
// the input's own, PLTE, tRNS and bKGD are copied like the rest; otherwise they are left out and
// written anew as a group at `place`.
std::vector<uint8_t> Optimizer::Assemble(const Format& f,
                                         const std::vector<uint8_t>& stream) const {
  const bool same = subjects_[trials_[best_].subject]->candidate.sameAsInput;
  std::vector<uint8_t> out(png_, png_ + 8);
  uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<uint8_t>(f.width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<uint8_t>(f.height >> (24 - 8 * i));
  }
  ihdr[8] = f.bitDepth;
  ihdr[9] = f.colorType;
  ihdr[10] = ihdr[11] = 0;
  ihdr[12] = EffectiveInterlace() ? 1 : 0;
  PutChunk(&out, "IHDR", ihdr, 13);

  size_t first = 0, last = 0;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    if (IsType(chunks_[i], "IDAT")) {
      // Index 0 can stand for "none yet", as a PNG that decodes begins with IHDR, not IDAT.
      if (first == 0) first = i;
      last = i;
    }
  }
  auto stripped = [this](const engine::ChunkView& c) { return Stripped(c); };
  const bool inputPalette = input_.format.colorType == kPalette;
  size_t plte = SIZE_MAX;
  for (size_t i = 0; i < first; ++i) {
    if (IsType(chunks_[i], "PLTE")) plte = i;
  }
  // A suggested palette of an RGB image that stays RGB is an ordinary chunk.
  const bool suggested = !inputPalette && f.colorType != kPalette && plte != SIZE_MAX &&
                         (f.colorType == kRgb || f.colorType == kRgba);
  // These chunks speak in the terms of the old format, such as palette indexes or sample values,
  // and cannot be carried into another one.
  auto rewritten = [&](const engine::ChunkView& c) {
    if (same) return false;
    if (IsType(c, "PLTE")) return !suggested;
    return OneOf(c, {"tRNS", "bKGD"});
  };
  // Where PLTE, tRNS and bKGD go.
  size_t place = first;
  if (!same) {
    if (f.colorType == kPalette && plte != SIZE_MAX) {
      place = plte;
    } else if (f.colorType == kPalette) {
      place = 1;
      // PNG wants colour space chunks and sBIT before PLTE, so the group follows the last of them.
      // With IHDR, gAMA, tEXt, sRGB, pHYs, IDAT the place becomes 2 after gAMA and 4 after sRGB,
      // which puts PLTE just before pHYs.
      for (size_t i = 1; i < first; ++i) {
        if (OneOf(chunks_[i], {"cHRM", "gAMA", "iCCP", "sRGB", "sBIT", "cICP", "mDCV"})) {
          place = i + 1;
        }
      }
    } else {
      for (size_t i = 1; i < first; ++i) {
        if (rewritten(chunks_[i])) {
          place = i;
          break;
        }
      }
    }
  }
  // The order matters: PNG requires tRNS and bKGD to come after PLTE. An empty tRNS is not
  // written, which means fully opaque.
  auto group = [&]() {
    if (same) return;
    if (f.colorType == kPalette) PutChunk(&out, "PLTE", f.palette);
    std::vector<uint8_t> trns;
    if (f.colorType == kPalette) {
      trns = f.paletteAlpha;
    } else if (f.hasKey) {
      // Each sample takes two bytes whatever the bit depth, so a grey key of 200 is written as 00
      // C8.
      for (int k = 0; k < (f.colorType == kGrey ? 1 : 3); ++k) {
        trns.push_back(static_cast<uint8_t>(f.key[k] >> 8));
        trns.push_back(static_cast<uint8_t>(f.key[k]));
      }
    }
    if (!trns.empty()) PutChunk(&out, "tRNS", trns);
    if (f.background) PutChunk(&out, "bKGD", *f.background);
  };
  auto copy = [&](const engine::ChunkView& c) {
    // The 12 bytes besides the data are length, type and CRC, 4 each. Verify() later expects these
    // chunks to be identical byte for byte.
    out.insert(out.end(), png_ + c.offset, png_ + c.offset + 12 + c.length);
  };
  for (size_t i = 1; i < first; ++i) {
    // Comes before the tests that skip a chunk, because the one at `place` may itself be a chunk
    // that is being replaced.
    if (i == place) group();
    const engine::ChunkView& c = chunks_[i];
    if (rewritten(c) || stripped(c)) continue;
    if (!same && IsType(c, "sBIT") && f.sbit) {
      PutChunk(&out, "sBIT", *f.sbit);
      continue;
    }
    copy(c);
  }
  // The loop stops before `first`, so a group that belongs right in front of the image data is
  // written here.
  if (place >= first) group();
  for (size_t at = 0; at < stream.size() || at == 0;) {
    const size_t n = std::min(kMaxIdat, stream.size() - at);
    PutChunk(&out, "IDAT", stream.data() + at, n);
    at += n;
    if (n == 0) break;
  }
  for (size_t i = last + 1; i < chunks_.size(); ++i) {
    const engine::ChunkView& c = chunks_[i];
    // The input's IEND is passed over since a new one closes the file below.
    if (IsType(c, "IEND") || stripped(c)) continue;
    copy(c);
  }
  PutChunk(&out, "IEND", nullptr, 0);
  return out;
}

// Decides whether an input chunk is left out. Bit 0x20 of a letter makes it lower case: in the
// first letter it marks an ancillary chunk, in the second a private one. 'P' (0x50) of PLTE lacks
// it, so PLTE stays even when stripTypes names it.
bool Optimizer::Stripped(const engine::ChunkView& c) const {
  if ((c.type[0] & 0x20) == 0) return false;  // critical chunks stay
  // It indexes the image data this file had.
  if (c.name == kStrp) return true;
  for (const std::string& type : options_.stripTypes) {
    if (type.size() == 4 && std::memcmp(c.type, type.data(), 4) == 0) return true;
  }
  if (!options_.stripSafe) return false;
  // Text, time and private chunks: none of them changes how the image looks.
  return OneOf(c, {"tEXt", "zTXt", "iTXt", "tIME"}) || (c.type[1] & 0x20) != 0;
}

// Decodes the finished file and compares it with the input: header, pixels, colour and density
// chunks, then the carried chunks byte for byte. It throws kVerify at the first difference, so
// returning at all means the file passed.
void Optimizer::Verify(const std::vector<uint8_t>& file, const Format& f) {
  auto mismatch = [](const std::string& what) {
    return Fault(OptimizeFault::kVerify,
                 "the optimized file does not decode to the input (" + what + ")");
  };
  engine::Options options;
  options.format = engine::Format::kRaw;
  options.readText = true;
  engine::Decoded out;
  // Frees the second decode on each way out, including the throws below.
  struct Free {
    engine::Decoded* d;
    ~Free() { engine::FreeDecoded(d); }
  } freeOut{&out};
  if (!engine::FastDecode(file.data(), file.size(), options, &out)) {
    throw mismatch("it does not decode: " + out.report.error);
  }
  if (out.file.width != f.width || out.file.height != f.height || out.file.bitDepth != f.bitDepth ||
      out.file.colorType != f.colorType || (out.file.interlace != 0) != EffectiveInterlace()) {
    throw mismatch("its header differs");
  }
  // Choose() may have freed the input's pixels to save memory; they are needed here for the
  // comparison.
  if (decoded_.pixels == nullptr) {
    engine::FreeDecoded(&decoded_);
    if (!engine::FastDecode(png_, length_, options, &decoded_)) {
      throw DecodeFault(decoded_, "the PNG file does not decode");
    }
    input_.rows = decoded_.pixels;
  }
  Image output;
  output.format = FormatOf(out);
  output.rows = out.pixels;
  std::string where;
  if (!SamePixels(input_, output, options_.freeAlpha, &where)) throw mismatch(where);

  // The chunks as the decoder reports them.
  const engine::Chunks& a = decoded_.chunks;
  const engine::Chunks& b = out.chunks;
  // Once a chunk of a group was stripped, a difference in that group is what the options asked
  // for, and its comparison is skipped.
  auto anyStripped = [this](std::initializer_list<const char*> types) {
    for (const engine::ChunkView& c : chunks_) {
      if (OneOf(c, types) && Stripped(c)) return true;
    }
    return false;
  };
  if (!anyStripped({"gAMA", "sRGB", "iCCP", "cHRM"}) &&
      (a.gamma != b.gamma || a.srgbIntent != b.srgbIntent || a.iccName != b.iccName ||
       a.iccProfile != b.iccProfile)) {
    throw mismatch("its colour space chunks differ");
  }
  auto samePair = [](const std::optional<engine::Pair>& x, const std::optional<engine::Pair>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || (x->x == y->x && x->y == y->y && x->unit == y->unit);
  };
  if (!anyStripped({"pHYs", "oFFs"}) &&
      (!samePair(a.density, b.density) || !samePair(a.offset, b.offset))) {
    throw mismatch("pHYs or oFFs differs");
  }
  // Every chunk the input had, other than those written anew, is in the
  // output as the same bytes in the same order.
  std::vector<engine::ChunkView> written;
  std::string error;
  if (!engine::ListChunks(file.data(), file.size(), &written, &error)) throw mismatch(error);
  auto carried = [](const engine::ChunkView& c) {
    return !OneOf(c, {"IHDR", "PLTE", "tRNS", "IDAT", "IEND", "bKGD", "sBIT"});
  };
  std::vector<const engine::ChunkView*> expected, got;
  for (const engine::ChunkView& c : written) {
    if (carried(c)) got.push_back(&c);
  }
  // Walks both lists together, with `k` at the next output chunk to be matched. For gAMA, tEXt,
  // pHYs with the text stripped, the output has gAMA and pHYs: gAMA matches, tEXt does not and is
  // excused by Stripped(), pHYs matches, and k ends at 2, the size of `got`.
  size_t k = 0;
  for (const engine::ChunkView& c : chunks_) {
    if (!carried(c)) continue;
    // Stripped chunks are absent by request.
    // Type, data and CRC, which follow each other.
    if (k < got.size() && got[k]->length == c.length &&
        std::memcmp(got[k]->type, c.type, size_t{8} + c.length) == 0) {
      ++k;
      continue;
    }
    if (!Stripped(c)) throw mismatch("chunk " + engine::ChunkLabel(c.type) + " is missing");
  }
  if (k != got.size()) throw mismatch("it has a chunk the input did not have");
  // bKGD and sBIT: present in both or neither; bKGD's colour the same.
  auto find = [](const std::vector<engine::ChunkView>& list, const char* type) {
    const engine::ChunkView* found = nullptr;
    for (const engine::ChunkView& c : list) {
      if (IsType(c, type) && found == nullptr) found = &c;
    }
    return found;
  };
  for (const char* type : {"bKGD", "sBIT"}) {
    const engine::ChunkView* x = find(chunks_, type);
    const engine::ChunkView* y = find(written, type);
    if ((x != nullptr) != (y != nullptr) && !(x != nullptr && Stripped(*x))) {
      throw mismatch(std::string(type) + " is missing");
    }
    // The bytes may rightly differ, as a palette image stores an index and an RGB image three
    // samples. Each is therefore read under its own format and the resulting colours are compared.
    if (x != nullptr && y != nullptr && std::strcmp(type, "bKGD") == 0) {
      std::vector<uint8_t> dx(x->data, x->data + x->length), dy(y->data, y->data + y->length);
      const Constraints cx = ReadConstraints(input_.format, &dx, nullptr, false);
      const Constraints cy = ReadConstraints(output.format, &dy, nullptr, false);
      if (cx.background != cy.background) throw mismatch("bKGD's colour differs");
    }
  }
}

// Joins the winner's strips into one stream, assembles the file and checks it. result_ is set
// last, so it stays empty when the file is no smaller or the check throws.
void Optimizer::Finish() {
  // Set before the work, so the optimizer counts as done even if something below throws.
  stage_ = kDone;
  Trial& trial = trials_[best_];
  Subject& subject = *subjects_[trial.subject];
  std::vector<uint8_t> stream;
  try {
    stream = JoinStrips(subject.plan, &trial.strips, uint64_t{1} << 40);
  } catch (const char*) {
    throw Fault(OptimizeFault::kMemory, kOptimizeOutOfMemory);
  }
  trial.strips = std::vector<StripResult>();
  const Format format = subject.image.format;
  std::vector<uint8_t> file = Assemble(format, stream);
  std::vector<uint8_t>().swap(stream);
  summary_ =
      subject.candidate.label + ", " + StrategyName(trial.strategy) + ", " +
      (trial.effort >= kZopfli ? std::string("zopfli") : "level " + std::to_string(trial.effort));
  // A file of equal size is no gain either, and the input is kept without a check.
  if (file.size() >= length_) {
    unchanged_ = true;
    summary_ = "not smaller (" + std::to_string(file.size()) + " bytes with " + summary_ + ")";
    return;
  }
  // The rows the trials read are no longer needed.
  for (auto& s : subjects_) {
    // Released before Verify(), which may hold two decoded images at once. It reads input_ and
    // decoded_, not the subjects.
    std::vector<uint8_t>().swap(s->image.own);
    std::vector<uint8_t>().swap(s->passes);
  }
  Verify(file, format);
  result_ = std::move(file);
}

// Drives an optimizer to its end, with `threads` counting the calling thread. A fault thrown by
// Step() passes to the caller, at a point where no helper is running.
void RunOptimizer(Optimizer* optimizer, unsigned threads) {
  while (!optimizer->Done()) {
    optimizer->Step();
    const size_t count = optimizer->TaskCount();
    if (count == 0) continue;
    std::atomic<size_t> next{0};
    auto work = [optimizer, count, &next]() {
      // The shared counter hands each index to exactly one thread, and a thread that finishes
      // early takes the next task.
      for (size_t i = next++; i < count; i = next++) optimizer->RunTask(i);
    };
    std::vector<std::thread> helpers;
    // This thread works too, so 4 threads and 3 tasks start min(3, 2) = 2 helpers; 0 or 1 threads
    // start none.
    const size_t wanted = std::min<size_t>(threads > 0 ? threads - 1 : 0, count - 1);
    try {
      for (size_t i = 0; i < wanted; ++i) helpers.emplace_back(work);
    } catch (...) {
      // Fewer threads: those running and this one do the rest.
    }
    work();
    // Joining before the next Step() is essential: the helpers use `next` by reference, and Step()
    // rewrites the lists they read.
    for (std::thread& helper : helpers) helper.join();
  }
}

}  // namespace optimizer
}  // namespace pngmill
