// EncodeAnimation: the frames of an animated PNG written as one file.
//
// The file is the still image's head (signature, IHDR, then the chunks
// before the image data as EncodeImage writes them) with acTL after IHDR,
// the default image's data as IDAT chunks (preceded by frame 0's fcTL when
// the default image is that frame), every other frame as an fcTL and fdAT
// chunks carrying what IDAT chunks would carry for an image of the frame's
// size, the chunks that go after the image data, and IEND. fdAT data is cut
// where both engines cut IDAT data (kIdatBytes), each piece after its
// sequence number.
//
// With the libpng engine every picture (the default image, each frame) is a
// whole PNG from EncodeImage whose IDAT data is re-wrapped. With the fast
// engine every picture is planned into strips (StartFastEncode: the head is
// libpng's, the data the module's own filters and libdeflate), and the
// strips of all pictures in a window run on a set of threads at once while
// the calling thread's turn to append comes frame by frame, in order: a
// long animation of small frames keeps every thread busy, and the pictures
// held at once stay within kWindowBytes of filtered rows.
#include "apng/apng_write.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "decode/chunk_walk.h"
#include "encode/fast_png.h"
#include "encode/strips.h"

namespace pngmill {

namespace {

const char kBadFrameCount[] = "frames must hold 1 to 2147483647 frames.";
const char kBadFrameRegion[] =
    "a frame's x, y, width and height must place at least one pixel inside the canvas.";
const char kBadFirstFrame[] =
    "the first frame must cover the whole canvas unless a default image is given.";
const char kBadDelay[] =
    "a frame's delay numerator and denominator must be integers from 0 to 65535.";
const char kBadDispose[] = "a frame's dispose must be 0 (none), 1 (background) or 2 (previous).";
const char kBadBlend[] = "a frame's blend must be 0 (source) or 1 (over).";
const char kBadLoops[] = "loops must be an integer from 0 to 2147483647.";
const char kBadOwnPng[] = "the encoder's own output could not be split into chunks";

// Filtered rows of the pictures planned and not yet appended (at least one
// picture), and how many pictures that may be.
constexpr uint64_t kWindowBytes = 32 << 20;
constexpr size_t kWindowPictures = 256;
// Pictures of at most kSmallPicture filtered bytes are planned (and, as
// one strip each, compressed) in batches of up to kBatchBytes, and appended
// in runs, at most kBatchPictures a task.
constexpr uint64_t kSmallPicture = 64 << 10;
constexpr uint64_t kBatchBytes = 256 << 10;
constexpr size_t kBatchPictures = 64;

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

void StoreBe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

EncodeError EncodeFailed() { return EncodeError{EncodeFault::kEncode, kPngEncodeFailed, {}}; }
EncodeError TooLarge() { return EncodeError{EncodeFault::kEncode, kPngTooLarge, {}}; }

// The rows of one frame in the animation's format, checked as EncodeImage
// checks them: the settings of `base` with the frame's size and stride.
EncodeOptions FrameOptions(const EncodeOptions& base, int64_t width, int64_t height,
                           int64_t stride) {
  EncodeOptions o;
  o.width = width;
  o.height = height;
  o.bitDepth = base.bitDepth;
  o.colorType = base.colorType;
  o.stride = stride;
  o.premultipliedBgra = base.premultipliedBgra;
  o.level = base.level;
  o.filter = base.filter;
  o.strategy = base.strategy;
  o.interlace = base.interlace;
  o.engine = base.engine;
  o.palette = base.palette;
  o.paletteAlpha = base.paletteAlpha;
  o.transparentColour = base.transparentColour;
  return o;
}

// The options and rows of the still image: the default image's, else the
// first frame's.
struct StillImage {
  EncodeOptions options;
  const uint8_t* rows;
  size_t length;
};

StillImage StillOf(const AnimationInput& input) {
  StillImage still{input.options, nullptr, 0};
  const AnimationFrameInput& first = input.frames[0];
  still.options.stride = input.hasDefaultImage ? input.defaultStride : first.stride;
  still.rows = input.hasDefaultImage ? input.defaultData : first.data;
  still.length = input.hasDefaultImage ? input.defaultLength : first.length;
  return still;
}

// The pictures of the file in order: the default image (when there is one)
// and the frames. Frame `frame` is picture frame + offset.
size_t PictureOffset(const AnimationInput& input) { return input.hasDefaultImage ? 1 : 0; }

struct SplitPng {
  size_t headLength = 0;        // signature to the last chunk before the first IDAT
  std::vector<ByteRange> data;  // IDAT contents
  std::vector<ByteRange> late;  // whole chunks between the last IDAT and IEND
};

// Splits a file EncodeImage wrote; false if it is not such a file.
bool Split(const PngBytes& png, SplitPng* out) {
  ChunkWalker walker(png.data(), png.size());
  ChunkView chunk;
  while (walker.Next(&chunk)) {
    if (chunk.name == kIdat) {
      if (out->data.empty()) out->headLength = chunk.offset;
      out->data.push_back(ByteRange{chunk.offset + 8, chunk.length});
    } else if (chunk.name == kIend) {
      return !out->data.empty();
    } else if (!out->data.empty()) {
      out->late.push_back(ByteRange{chunk.offset, size_t{chunk.length} + kChunkOverhead});
    }
  }
  return false;
}

// The file as it is put together, picture by picture, in order.
class AnimationFile {
 public:
  explicit AnimationFile(const AnimationInput& input) : input_(input) {}

  // The still image's head (signature to the last chunk before its image
  // data) with acTL after IHDR.
  void Begin(const uint8_t* head, size_t length) {
    ChunkWalker walker(head, length);
    ChunkView header;
    if (length < kPngSignatureSize || !walker.Next(&header) || header.name != kIhdr) {
      throw EncodeError{EncodeFault::kEncode, kBadOwnPng, {}};
    }
    const size_t afterHeader = walker.Offset();
    out_.insert(out_.end(), head, head + afterHeader);
    uint8_t control[8];
    StoreBe32(control, static_cast<uint32_t>(input_.frames.size()));
    StoreBe32(control + 4, static_cast<uint32_t>(input_.loops));
    AppendPngChunk(&out_, "acTL", control, sizeof control, nullptr, 0);
    out_.insert(out_.end(), head + afterHeader, head + length);
  }

  // Picture `picture`'s image data, in pieces of at most kIdatBytes at
  // `base` (IDAT for picture 0, fdAT for the others), after the frame's
  // fcTL.
  void Picture(size_t picture, const uint8_t* base, const std::vector<ByteRange>& pieces) {
    const size_t offset = PictureOffset(input_);
    if (picture >= offset) FrameControl(input_.frames[picture - offset]);
    for (const ByteRange& piece : pieces) {
      if (picture == 0) {
        AppendPngChunk(&out_, "IDAT", nullptr, 0, base + piece.offset, piece.length);
      } else {
        uint8_t number[4];
        StoreBe32(number, sequence_++);
        AppendPngChunk(&out_, "fdAT", number, sizeof number, base + piece.offset, piece.length);
      }
    }
    if (out_.size() > kMaxPngSize) throw TooLarge();
  }

  // The chunks after the image data (whole, as bytes), then IEND.
  void End(const uint8_t* late, size_t length) {
    out_.insert(out_.end(), late, late + length);
    AppendPngChunk(&out_, "IEND", nullptr, 0, nullptr, 0);
    if (out_.size() > kMaxPngSize) throw TooLarge();
  }
  void Late(const EncodeOptions::Chunk& chunk) {
    AppendPngChunk(&out_, chunk.type.c_str(), nullptr, 0, chunk.data.data(), chunk.data.size());
  }

  PngBytes Take() { return std::move(out_); }

 private:
  void FrameControl(const AnimationFrameInput& f) {
    uint8_t body[26];
    StoreBe32(body, sequence_++);
    StoreBe32(body + 4, static_cast<uint32_t>(f.width));
    StoreBe32(body + 8, static_cast<uint32_t>(f.height));
    StoreBe32(body + 12, static_cast<uint32_t>(f.x));
    StoreBe32(body + 16, static_cast<uint32_t>(f.y));
    body[20] = static_cast<uint8_t>(f.delayNumerator >> 8);
    body[21] = static_cast<uint8_t>(f.delayNumerator);
    body[22] = static_cast<uint8_t>(f.delayDenominator >> 8);
    body[23] = static_cast<uint8_t>(f.delayDenominator);
    body[24] = static_cast<uint8_t>(f.dispose);
    body[25] = static_cast<uint8_t>(f.blend);
    AppendPngChunk(&out_, "fcTL", body, sizeof body, nullptr, 0);
  }

  const AnimationInput& input_;
  PngBytes out_;
  uint32_t sequence_ = 0;
};

// Every picture a whole PNG from libpng's writer, its IDAT data re-wrapped.
PngBytes EncodeWithLibpng(const AnimationInput& input) {
  const StillImage still = StillOf(input);
  const PngBytes stillPng = EncodeImage(still.rows, still.length, still.options);
  SplitPng stillParts;
  if (!Split(stillPng, &stillParts)) throw EncodeError{EncodeFault::kEncode, kBadOwnPng, {}};
  AnimationFile file(input);
  file.Begin(stillPng.data(), stillParts.headLength);
  file.Picture(0, stillPng.data(), stillParts.data);
  for (size_t i = input.hasDefaultImage ? 0 : 1; i < input.frames.size(); ++i) {
    const AnimationFrameInput& f = input.frames[i];
    const PngBytes png =
        EncodeImage(f.data, f.length, FrameOptions(input.options, f.width, f.height, f.stride));
    SplitPng parts;
    if (!Split(png, &parts)) throw EncodeError{EncodeFault::kEncode, kBadOwnPng, {}};
    file.Picture(i + PictureOffset(input), png.data(), parts.data);
  }
  // The file's chunks that go after the image data follow the last frame.
  if (stillParts.late.empty()) {
    file.End(nullptr, 0);
  } else {
    const ByteRange& last = stillParts.late.back();
    const size_t from = stillParts.late.front().offset;
    file.End(stillPng.data() + from, last.offset + last.length - from);
  }
  return file.Take();
}

// No strip index goes with an animation's image data (a parallel decoder
// reads only a still image's), so its strips need not restart their filters
// and cost nothing for it.
void NoRestarts(FastEncodeJob* job) {
  job->plan.input.restartStrips = false;
  job->plan.restartEvery = 0;
}

// The pieces of kIdatBytes a stream of `length` bytes is cut into.
std::vector<ByteRange> Pieces(size_t length) {
  std::vector<ByteRange> pieces;
  pieces.reserve(length / kIdatBytes + 1);
  for (size_t at = 0; at < length; at += kIdatBytes) {
    pieces.push_back(ByteRange{at, std::min(kIdatBytes, length - at)});
  }
  return pieces;
}

}  // namespace

// The fast engine's pictures on `threads` threads (this one included): a
// window of pictures in file order, each planned, its strips compressed,
// and appended to the file once every strip of it and every picture before
// it is done. Any thread takes whatever is due first: the front picture's
// append, a strip of a planned picture, the plan of the next picture while
// the window has room. The bytes do not depend on the threads: each
// picture's strips are planned from its own size.
class FastAnimation {
 public:
  explicit FastAnimation(const AnimationInput& input)
      : input_(input), file_(input), count_(input.frames.size() + PictureOffset(input)) {}

  // Checks the input, writes the head and plans picture 0; the first call
  // does it, later ones (on other threads too) wait for it. A failure is
  // kept for Finish.
  void Start() noexcept {
    std::lock_guard<std::mutex> once(startMutex_);
    if (started_) return;
    started_ = true;
    try {
      EncodeFault fault;
      if (const char* bad = CheckAnimation(input_, &fault)) throw EncodeError{fault, bad, {}};
      Begin();
    } catch (const EncodeError& error) {
      Record(error);
      failed_ = true;
    } catch (...) {
      Record(EncodeFailed());
      failed_ = true;
    }
  }

  // Threads that the animation can keep busy, 1 to `limit`.
  unsigned Threads(unsigned limit) const {
    return static_cast<unsigned>(
        std::max<uint64_t>(1, std::min<uint64_t>(limit, EstimatedStrips())));
  }

  // Runs tasks until nothing is left that this thread could take.
  void Work() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Task task;
      if (!Next(&task)) {
        if (Finished()) return;
        ++waiting_;
        wake_.wait(lock);
        --waiting_;
        continue;
      }
      lock.unlock();
      const bool ok = Perform(task);
      lock.lock();
      if (!ok) {
        failed_ = true;
      } else if (task.kind == Kind::kPlan) {
        for (size_t i = 0; i < task.count; ++i) {
          Picture& picture = *task.pictures[i];
          picture.planned = true;
          picture.strips = picture.job.plan.strips.size();
          // A picture of one strip was compressed with its plan.
          if (picture.strips == 1) picture.handedOut = picture.done = 1;
        }
      } else if (task.kind == Kind::kStrip) {
        ++task.pictures[0]->done;
      } else {
        for (size_t i = 0; i < task.count; ++i) {
          windowBytes_ -= window_.front().weight;
          window_.pop_front();
        }
        appending_ = false;
      }
      if (waiting_ > 0) wake_.notify_all();
    }
  }

  // The file, once every Work call has returned; throws the first failure.
  PngBytes Finish() {
    if (failed_) throw failure_;
    try {
      for (const EncodeOptions::Chunk& chunk : late_) file_.Late(chunk);
      file_.End(nullptr, 0);
    } catch (const std::bad_alloc&) {
      throw EncodeFailed();
    }
    return file_.Take();
  }

 private:
  void Begin() {
    // The still image's head, and picture 0 planned with it.
    const StillImage still = StillOf(input_);
    window_.emplace_back();
    Picture& first = window_.back();
    first.index = 0;
    first.weight = Weight(0);
    StartFastEncode(still.rows, still.length, still.options, &first.job);
    NoRestarts(&first.job);
    first.results.resize(first.job.plan.strips.size());
    late_ = first.job.lateChunks;
    file_.Begin(first.job.head.data(), first.job.head.size());
    first.planned = true;
    first.strips = first.job.plan.strips.size();
    windowBytes_ = first.weight;
    next_ = 1;
  }

  struct Picture {
    size_t index = 0;
    uint64_t weight = 0;  // filtered bytes, for the window
    FastEncodeJob job;
    std::vector<StripResult> results;
    // Under the lock (the job is only touched by the thread that runs the
    // picture's plan or append, off the lock).
    bool planned = false;
    size_t strips = 0;
    size_t handedOut = 0;  // strips given to a thread
    size_t done = 0;       // strips compressed
  };
  enum class Kind { kPlan, kStrip, kAppend };
  // A strip of one picture, or the plans or appends of a run of pictures
  // in file order: small pictures go by the batch, so that a long animation
  // of small frames takes the lock per batch rather than per frame.
  struct Task {
    Kind kind = Kind::kPlan;
    size_t count = 0;
    Picture* pictures[kBatchPictures];
    size_t strip = 0;
  };

  // Filtered bytes of picture `picture`.
  uint64_t Weight(size_t picture) const {
    const EncodeOptions& o = input_.options;
    int64_t width = o.width;
    int64_t height = o.height;
    if (picture >= PictureOffset(input_)) {
      width = input_.frames[picture - PictureOffset(input_)].width;
      height = input_.frames[picture - PictureOffset(input_)].height;
    }
    return (RowBytes(width, o.bitDepth, o.colorType) + 1) * static_cast<uint64_t>(height);
  }

  EncodeOptions OptionsOf(size_t picture) const {
    if (picture == 0) return StillOf(input_).options;
    const AnimationFrameInput& f = input_.frames[picture - PictureOffset(input_)];
    return FrameOptions(input_.options, f.width, f.height, f.stride);
  }

  // Strips the whole animation makes, about: no more threads than that.
  uint64_t EstimatedStrips() const {
    uint64_t strips = 0;
    for (size_t i = 0; i < count_ && strips < 64; ++i) {
      const uint64_t weight = Weight(i);
      strips += std::max<uint64_t>(1, weight / StripBytesFor(weight));
    }
    return std::max<uint64_t>(strips, 1);
  }

  // Under the lock: the task due first, if any.
  bool Next(Task* task) {
    if (failed_) return false;
    task->count = 0;
    if (!appending_) {
      for (Picture& picture : window_) {
        if (!picture.planned || picture.done < picture.strips || task->count == kBatchPictures) {
          break;
        }
        task->pictures[task->count++] = &picture;
      }
      if (task->count > 0) {
        appending_ = true;
        task->kind = Kind::kAppend;
        return true;
      }
    }
    for (Picture& picture : window_) {
      if (picture.planned && picture.handedOut < picture.strips) {
        task->kind = Kind::kStrip;
        task->pictures[task->count++] = &picture;
        task->strip = picture.handedOut++;
        return true;
      }
    }
    uint64_t batch = 0;
    while (next_ < count_ && window_.size() < kWindowPictures && task->count < kBatchPictures) {
      const uint64_t weight = Weight(next_);
      if (!window_.empty() && windowBytes_ + weight > kWindowBytes) break;
      if (task->count > 0 && (weight > kSmallPicture || batch + weight > kBatchBytes)) break;
      try {
        window_.emplace_back();
      } catch (const std::bad_alloc&) {
        Record(EncodeFailed());
        failed_ = true;
        return false;
      }
      Picture& picture = window_.back();
      picture.index = next_++;
      picture.weight = weight;
      windowBytes_ += weight;
      batch += weight;
      task->kind = Kind::kPlan;
      task->pictures[task->count++] = &picture;
      if (weight > kSmallPicture) break;
    }
    return task->count > 0;
  }

  bool Finished() const { return failed_ || (next_ >= count_ && window_.empty()); }

  // Off the lock; false after recording the failure.
  bool Perform(const Task& task) {
    try {
      for (size_t i = 0; i < task.count; ++i) {
        Picture& picture = *task.pictures[i];
        if (task.kind == Kind::kPlan) {
          const AnimationFrameInput& f = input_.frames[picture.index - PictureOffset(input_)];
          StartFastEncode(f.data, f.length, OptionsOf(picture.index), &picture.job);
          NoRestarts(&picture.job);
          picture.results.resize(picture.job.plan.strips.size());
          if (picture.results.size() == 1) picture.results[0] = CompressStrip(picture.job.plan, 0);
        } else if (task.kind == Kind::kStrip) {
          picture.results[task.strip] = CompressStrip(picture.job.plan, task.strip);
        } else {
          std::vector<uint8_t> stream;
          try {
            stream = JoinStrips(picture.job.plan, &picture.results, kMaxPngSize);
          } catch (const char* message) {
            throw message == kStripsTooLarge ? TooLarge() : EncodeFailed();
          }
          file_.Picture(picture.index, stream.data(), Pieces(stream.size()));
          picture.job = FastEncodeJob();
          std::vector<StripResult>().swap(picture.results);
        }
      }
      return true;
    } catch (const EncodeError& error) {
      Record(error);
    } catch (...) {
      Record(EncodeFailed());
    }
    return false;
  }

  // The first failure is the one thrown.
  void Record(const EncodeError& error) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (failureSet_) return;
    failure_ = error;
    failureSet_ = true;
  }

  const AnimationInput& input_;
  AnimationFile file_;
  const size_t count_;
  std::vector<EncodeOptions::Chunk> late_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // Pictures planned and not yet appended, in order; a deque keeps each in
  // place while others come and go.
  std::deque<Picture> window_;
  uint64_t windowBytes_ = 0;
  size_t next_ = 0;  // the next picture to plan
  bool appending_ = false;
  bool failed_ = false;
  unsigned waiting_ = 0;  // threads waiting for a task

  std::mutex startMutex_;
  bool started_ = false;
  std::mutex failureMutex_;
  bool failureSet_ = false;
  EncodeError failure_ = EncodeFailed();
};

AnimationJob::AnimationJob(const AnimationInput& input) : state_(new FastAnimation(input)) {}
AnimationJob::~AnimationJob() = default;
void AnimationJob::Start() noexcept { state_->Start(); }
unsigned AnimationJob::Threads(unsigned limit) const { return state_->Threads(limit); }
void AnimationJob::Work() noexcept { state_->Work(); }
PngBytes AnimationJob::Finish() { return state_->Finish(); }

const char* CheckAnimation(const AnimationInput& input, EncodeFault* fault) {
  const EncodeOptions& base = input.options;
  *fault = EncodeFault::kOutOfRange;
  if (!InRange(input.loops, 0, kMaxChunkLength)) return kBadLoops;
  if (input.frames.empty() || input.frames.size() > kMaxChunkLength) return kBadFrameCount;
  // The canvas and the file's chunks, with the default image's rows.
  const StillImage still = StillOf(input);
  if (const char* bad = CheckEncodeOptions(still.options, still.rows, still.length, fault)) {
    return bad;
  }
  for (size_t i = 0; i < input.frames.size(); ++i) {
    const AnimationFrameInput& f = input.frames[i];
    *fault = EncodeFault::kOutOfRange;
    if (!InRange(f.width, 1, base.width) || !InRange(f.height, 1, base.height) ||
        !InRange(f.x, 0, base.width - f.width) || !InRange(f.y, 0, base.height - f.height)) {
      return kBadFrameRegion;
    }
    if (!InRange(f.delayNumerator, 0, 65535) || !InRange(f.delayDenominator, 0, 65535)) {
      return kBadDelay;
    }
    if (!InRange(f.dispose, 0, 2)) return kBadDispose;
    if (!InRange(f.blend, 0, 1)) return kBadBlend;
    if (i == 0 && !input.hasDefaultImage &&
        (f.x != 0 || f.y != 0 || f.width != base.width || f.height != base.height)) {
      *fault = EncodeFault::kInvalidValue;
      return kBadFirstFrame;
    }
    EncodeOptions frameOptions = FrameOptions(base, f.width, f.height, f.stride);
    if (const char* bad = CheckEncodeOptions(frameOptions, f.data, f.length, fault)) return bad;
  }
  return nullptr;
}

PngBytes EncodeAnimation(const AnimationInput& input, unsigned threads) {
  if (!UsesFastEngine(input.options)) {
    EncodeFault fault;
    if (const char* bad = CheckAnimation(input, &fault)) throw EncodeError{fault, bad, {}};
    try {
      return EncodeWithLibpng(input);
    } catch (const std::bad_alloc&) {
      throw EncodeFailed();
    }
  }
  FastAnimation animation(input);
  animation.Start();
  std::vector<std::thread> helpers;
  try {
    const unsigned wanted = animation.Threads(std::max(threads, 1u)) - 1;
    helpers.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i)
      helpers.emplace_back([&animation]() { animation.Work(); });
  } catch (...) {
    // No more threads to be had: those running and this one do the rest.
  }
  animation.Work();
  for (std::thread& helper : helpers) helper.join();
  return animation.Finish();
}

}  // namespace pngmill
