// The two entries of the optimizer: on the calling thread (its tasks on a
// few std::threads), and on libuv's pool, where every step and every task is
// a job of its own, so that one large file fills the pool and many files
// share it.
#include <memory>
#include <string>
#include <utility>

#include "encode/fast_png.h"
#include "module/args.h"
#include "module/js_values.h"
#include "module/state.h"
#include "optimize/handlers.h"
#include "optimize/optimize.h"

namespace pngmill {

namespace {

using optimizer::OptimizeError;
using optimizer::OptimizeFault;
using optimizer::OptimizeOptions;
using optimizer::Optimizer;

const char kNotView[] = "png must be a Buffer or another ArrayBufferView.";
const char kOptionsNotObject[] = "options must be an object.";
const char kCancelNotView[] = "cancel must be a Uint8Array.";
const char kCallbackNotFunction[] = "callback must be a function.";
const char kCopyFailed[] = "out of memory copying the input";
const char kQueueFailed[] = "the thread pool refused the job";

// The bounds are inclusive, and `*out` holds the fallback before the option is read, so the
// fallback goes through the same range check as a given value.
bool InRange(OptionReader& reader, const char* key, int64_t min, int64_t max, int64_t fallback,
             int64_t* out) {
  *out = fallback;
  if (!reader.Integer(key, out)) return false;
  if (*out < min || *out > max) {
    Throw(ErrorKind::kRange, reader.Name(key) + " must be " + std::to_string(min) + " to " +
                                 std::to_string(max) + ".");
    return false;
  }
  return true;
}

// Fills `o` from the script's options. `undefined` leaves every default of OptimizeOptions as it
// is. On false the caller must return at once without using `o`, which may be partly filled.
bool ReadOptions(v8::Local<v8::Value> value, OptimizeOptions* o) {
  if (value->IsUndefined()) return true;
  if (!value->IsObject()) return OptionReader::TypeFail(kOptionsNotObject);
  OptionReader reader(value.As<v8::Object>(), "options");
  int64_t level, interlace, filters, effort;
  std::string strip;
  // The chain stops at the first option that fails, so no later option is read after a failure.
  // `filters` is a bit mask whose upper limit has one bit set for each strategy, which rejects
  // bits that name none.
  if (!InRange(reader, "level", 0, optimizer::kMaxLevel, 2, &level) ||
      !InRange(reader, "interlace", -1, 1, -1, &interlace) ||
      !InRange(reader, "filters", 0, (1 << optimizer::kStrategyCount) - 1, 0, &filters) ||
      !InRange(reader, "effort", 0, optimizer::kZopfli, 0, &effort) ||
      !reader.Boolean("reduce", &o->reduce) || !reader.Boolean("stripSafe", &o->stripSafe) ||
      !reader.Boolean("alpha", &o->freeAlpha) ||
      !reader.String("stripTypes", /* latin1 */ true, &strip)) {
    return false;
  }
  // The types arrive joined in one string, so the length must be a multiple of four: 8 characters
  // give two types, 6 are refused. An empty string passes and gives none.
  if (strip.size() % 4 != 0) {
    Throw(ErrorKind::kValue, "options.stripTypes must be chunk types of four letters each.");
    return false;
  }
  // These casts lose nothing, because InRange has already bounded the values.
  o->level = static_cast<int>(level);
  o->interlace = static_cast<int>(interlace);
  o->effort = static_cast<int>(effort);
  // Bit i selects the strategy with value i: a mask of 5 (bits 0 and 2) adds strategies 0 and 2. A
  // mask of 0 leaves the list empty, which means the level's own strategies.
  for (int i = 0; i < optimizer::kStrategyCount; ++i) {
    if ((filters >> i) & 1) o->filters.push_back(static_cast<optimizer::Strategy>(i));
  }
  for (size_t i = 0; i < strip.size(); i += 4) o->stripTypes.push_back(strip.substr(i, 4));
  return true;
}

// The fault decides first; `failure` is looked at only for kDecode, the one case that breaks out
// of the first switch. A decode failure without a case of its own is reported as corrupt.
const char* CodeOf(const OptimizeError& error) {
  switch (error.fault) {
    case OptimizeFault::kMemory:
      return "ERR_PNG_MEMORY";
    case OptimizeFault::kVerify:
      return "ERR_PNG_VERIFY";
    case OptimizeFault::kCancelled:
      return "ABORT_ERR";
    case OptimizeFault::kDecode:
      break;
  }
  switch (error.failure) {
    case engine::Failure::kSignature:
      return "ERR_PNG_SIGNATURE";
    case engine::Failure::kTooLarge:
      return "ERR_PNG_TOO_LARGE";
    case engine::Failure::kMemory:
      return "ERR_PNG_MEMORY";
    default:
      return "ERR_PNG_CORRUPT";
  }
}

v8::Local<v8::Value> ErrorOf(const OptimizeError& error) {
  return WithCode(Nan::Error(error.message.c_str()), CodeOf(error));
}

// [file or undefined, summary]; empty when the environment can no longer
// make objects.
v8::MaybeLocal<v8::Value> ResultOf(Optimizer* optimizer) {
  v8::Local<v8::Array> pair = Nan::New<v8::Array>(2);
  v8::Local<v8::Value> file = Nan::Undefined();
  if (!optimizer->Unchanged()) {
    v8::Local<v8::Object> buffer;
    if (!CopyToBuffer(optimizer->Result()).ToLocal(&buffer)) return v8::MaybeLocal<v8::Value>();
    file = buffer;
  }
  // Swapping with an empty vector gives the memory back now, where clear() would keep the
  // capacity. It also means that the result can be taken only once.
  std::vector<uint8_t>().swap(optimizer->Result());
  PutIndex(pair, 0, file);
  PutIndex(pair, 1, Nan::New(optimizer->Summary()).ToLocalChecked());
  return pair;
}

// An async optimize: a pool job for each step and each task of a step. Every
// job is a uv_work_t counted in ModuleState, so a worker's teardown waits for
// each; the baton lives until the last of them has completed, and once the
// environment is closing no further job is queued and no script is called.
class OptimizeBaton {
 public:
  // `input_` is filled from the moved argument before `optimizer_` is built on its data pointer.
  // That relies on the order in which the members are declared, not on the order of this list.
  OptimizeBaton(v8::Local<v8::Function> callback, ModuleState* state, v8::Local<v8::Object> view,
                PinnedInput input, PinnedInput cancel, OptimizeOptions options)
      : callback_(callback),
        resource_("pngmill:optimize"),
        state_(state),
        input_(std::move(input)),
        cancel_(std::move(cancel)),
        optimizer_(input_.data, input_.length, std::move(options)) {
    view_.Reset(view);
  }
  ~OptimizeBaton() { view_.Reset(); }

  // Queues the first step. On false no job exists that could free the baton, so the caller must
  // delete it.
  bool Start() { return Queue(new Work{{}, this, true, 0}); }

 private:
  // One pool job. `index` counts only when `step` is false. AfterWork frees it once the job has
  // run.
  struct Work {
    uv_work_t request;
    OptimizeBaton* baton;
    bool step;
    size_t index;
  };

  // Takes ownership of `work`, also when libuv refuses it. The counts go up only for an accepted
  // job, since only that one reaches AfterWork, which takes them down again. Called on the main
  // thread only, so `outstanding_` needs no lock.
  bool Queue(Work* work) {
    work->request.data = work;
    if (uv_queue_work(state_->loop(), &work->request, Execute, AfterWork) != 0) {
      delete work;
      return false;
    }
    state_->JobQueued();
    ++outstanding_;
    return true;
  }

  // Script may write the flag while a pool thread reads it, hence the atomic load; relaxed is
  // enough because no other data depends on it. An empty view means that no cancel was asked for.
  bool CancelAsked() const {
    return cancel_.length > 0 && __atomic_load_n(cancel_.data, __ATOMIC_RELAXED) != 0;
  }

  // Pool thread: engine-free work only.
  static void Execute(uv_work_t* request) {
    Work* work = static_cast<Work*>(request->data);
    OptimizeBaton* baton = work->baton;
    // The flag is polled once at the start of each job; from there the optimizer's own cancel flag
    // carries the request to the tasks already running.
    if (baton->CancelAsked()) baton->optimizer_.Cancel();
    if (!work->step) {
      baton->optimizer_.RunTask(work->index);
      return;
    }
    // No exception may leave a libuv callback, so the error is stored for the main thread to
    // report. No lock is needed: a step is the only job in flight, and AfterWork runs after it.
    try {
      baton->optimizer_.Step();
    } catch (const OptimizeError& error) {
      baton->failed_ = true;
      baton->error_ = error;
    } catch (...) {
      baton->failed_ = true;
      baton->error_ = OptimizeError{OptimizeFault::kMemory, engine::Failure::kMemory,
                                    optimizer::kOptimizeOutOfMemory};
    }
  }

  // Main thread, once per job.
  static void AfterWork(uv_work_t* request, int) {
    Work* work = static_cast<Work*>(request->data);
    OptimizeBaton* baton = work->baton;
    // Copied out because `work` is freed before Next needs it.
    const bool step = work->step;
    delete work;
    baton->state_->JobDone();
    --baton->outstanding_;
    baton->Next(step);
    // Checked after Next, which may have queued more jobs or finished the run. After a shutdown in
    // the middle of a step, the remaining tasks still come through here, and the last one frees
    // the baton.
    if (baton->outstanding_ == 0 && baton->done_) delete baton;
  }

  void Next(bool afterStep) {
    if (done_) return;
    if (state_->closing() || v8::Isolate::GetCurrent()->IsExecutionTerminating()) {
      done_ = true;
      return;
    }
    if (outstanding_ > 0) return;  // the last task of a step queues the next step
    if (failed_ || optimizer_.Done()) return Complete();
    // With 3 tasks, `outstanding_` goes to 3 and each completion lowers it; the one that reaches 0
    // comes in with `afterStep` false, so the count is 0 and the next step is queued below.
    const size_t count = afterStep ? optimizer_.TaskCount() : 0;
    for (size_t i = 0; i < count; ++i) {
      // A refused task runs right here on the main thread, because the next step needs every task
      // of this one done.
      if (!Queue(new Work{{}, this, false, i})) optimizer_.RunTask(i);
    }
    // Zero here means that no task is pending: the step had none, all ran inline, or the last has
    // just completed.
    if (outstanding_ > 0) return;
    if (Queue(new Work{{}, this, true, 0})) return;
    // With no job left to come back, the failure has to be reported from here.
    failed_ = true;
    error_ = OptimizeError{OptimizeFault::kMemory, engine::Failure::kMemory, kQueueFailed};
    Complete();
  }

  void Complete() {
    // Set before the callback runs, so that AfterWork frees the baton afterwards and Next does
    // nothing more.
    done_ = true;
    Nan::HandleScope scope;
    if (failed_) {
      v8::Local<v8::Value> argv[] = {ErrorOf(error_)};
      callback_.Call(1, argv, &resource_);
      return;
    }
    v8::Local<v8::Value> result;
    if (!ResultOf(&optimizer_).ToLocal(&result)) return;
    // The optimizer is done reading, so the input is let go before script runs rather than held
    // through the callback.
    input_.Release();
    v8::Local<v8::Value> argv[] = {Nan::Null(), result};
    callback_.Call(2, argv, &resource_);
  }

  Nan::Callback callback_;
  Nan::AsyncResource resource_;
  ModuleState* state_;
  Nan::Persistent<v8::Object> view_;
  PinnedInput input_;
  PinnedInput cancel_;
  // Holds a raw pointer into `input_`, so it must stay declared after it: built later, destroyed
  // earlier.
  Optimizer optimizer_;
  bool failed_ = false;
  OptimizeError error_{OptimizeFault::kMemory, engine::Failure::kMemory, ""};
  size_t outstanding_ = 0;
  bool done_ = false;
};

}  // namespace

// Blocks the calling thread until the result is ready. The data pointer is taken after the options
// are read, so that script run by an option's getter cannot change the buffer behind a pointer
// already held.
NAN_METHOD(Optimize) {
  Args args(info);
  if (!info[0]->IsArrayBufferView()) return Throw(ErrorKind::kType, kNotView);
  OptimizeOptions options;
  if (!ReadOptions(info[1], &options)) return;
  ByteView png;
  if (!args.Buffer(0, &png)) return;
  Optimizer optimizer(png.data, png.length, std::move(options));
  try {
    optimizer::RunOptimizer(&optimizer, EncodeThreads());
  } catch (const OptimizeError& error) {
    Nan::ThrowError(ErrorOf(error));
    return;
  }
  v8::Local<v8::Value> result;
  if (!ResultOf(&optimizer).ToLocal(&result)) return;
  info.GetReturnValue().Set(result);
}

// Wrong arguments and a failed start throw here, synchronously; errors of the optimize itself go
// to the callback as its first argument.
NAN_METHOD(OptimizeAsync) {
  Args args(info);
  if (!info[0]->IsArrayBufferView()) return Throw(ErrorKind::kType, kNotView);
  OptimizeOptions options;
  if (!ReadOptions(info[1], &options)) return;
  if (!info[2]->IsUint8Array()) return Throw(ErrorKind::kType, kCancelNotView);
  if (!info[3]->IsFunction()) return Throw(ErrorKind::kType, kCallbackNotFunction);
  v8::Local<v8::Object> view = info[0].As<v8::Object>();
  PinnedInput input, cancel;
  if (!PinInput(view, &input) || !PinInput(info[2], &cancel)) {
    return Throw(ErrorKind::kEncode, kCopyFailed);
  }
  ModuleState* state = ModuleState::ForIsolate(info.GetIsolate());
  OptimizeBaton* baton;
  try {
    baton = new OptimizeBaton(info[3].As<v8::Function>(), state, view, std::move(input),
                              std::move(cancel), std::move(options));
  } catch (...) {
    return Throw(ErrorKind::kEncode, kCopyFailed);
  }
  // Once started, the baton frees itself in AfterWork and must not be touched here again.
  if (!baton->Start()) {
    delete baton;
    return Throw(ErrorKind::kEncode, kQueueFailed);
  }
}

}  // namespace pngmill
