// The four animation entries: DecodeFrames and EncodeAnimation on the calling
// thread and as jobs on the libuv thread pool. Arguments are read here, all
// work is in the engine-free core (apng.cc).
#include <nan.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apng/apng.h"
#include "apng/apng_write.h"
#include "apng/handlers.h"
#include "encode/fast_png.h"
#include "module/js_values.h"
#include "module/state.h"

namespace pngmill {

namespace {

const char kInputNotView[] = "The \"input\" argument must be a Buffer or another ArrayBufferView.";
const char kOptionsNotObject[] = "The \"options\" argument must be an object or undefined.";
const char kBadCount[] =
    "The \"options.start\" and \"options.count\" properties must be integers from 0 to "
    "4294967295 or undefined.";
const char kBadCanvas[] =
    "The \"options.canvas\" property must be a Buffer or another ArrayBufferView or undefined.";
const char kBadResume[] =
    "The \"options.resume\" property must be the resume object of an earlier call or "
    "undefined.";
const char kCallbackNotFunction[] = "The \"callback\" argument must be a function.";
const char kFramesNotArray[] = "frames must be an array.";
const char kEncodeOptionsNotObject[] = "options must be an object.";
const char kCopyFailed[] = "Out of memory copying the data.";

const char* CodeOf(FramesFailure failure) {
  switch (failure) {
    case FramesFailure::kSignature:
      return "ERR_PNG_SIGNATURE";
    case FramesFailure::kApng:
      return "ERR_PNG_APNG";
    case FramesFailure::kTooLarge:
      return "ERR_PNG_TOO_LARGE";
    case FramesFailure::kMemory:
      return "ERR_PNG_MEMORY";
    case FramesFailure::kCorrupt:
    case FramesFailure::kNone:
      break;
  }
  return "ERR_PNG_CORRUPT";
}

struct FramesRequest {
  FramesOptions options;
  // The caller's canvas, which the core updates in place: the view itself,
  // handed back as the result's canvas, and for a job its memory pinned (a
  // copy only for a resizable buffer, handed back as a new Buffer).
  v8::Local<v8::Value> canvasValue;
  PinnedInput canvasPin;
  bool ok = false;  // false: an exception is pending
};

// Where a zero-length canvas points: the core refuses its size before any
// write.
uint8_t emptyCanvas[1];

// A uint32 option: undefined keeps the default; anything but an integer
// Number from 0 to 2^32 - 1 is refused.
bool ReadCount(v8::Local<v8::Object> options, const char* key, uint32_t* out) {
  v8::Local<v8::Value> value;
  if (!Nan::Get(options, Key(key)).ToLocal(&value)) return false;
  if (value->IsUndefined()) return true;
  const double number = value->IsNumber() ? value.As<v8::Number>()->Value() : -1;
  if (!(number >= 0 && number <= 4294967295.0) ||
      number != static_cast<double>(static_cast<uint32_t>(number))) {
    ThrowArgError(kBadCount);
    return false;
  }
  *out = static_cast<uint32_t>(number);
  return true;
}

// The position an earlier call returned as `resume`: whole Numbers (offsets
// below 2^53, the frame and sequence below 2^32) and a boolean. The core
// checks that it fits the file.
bool ReadResume(v8::Local<v8::Object> options, FramesResume* out) {
  v8::Local<v8::Value> value;
  if (!Nan::Get(options, Key("resume")).ToLocal(&value)) return false;
  if (value->IsUndefined() || value->IsNull()) return true;
  if (!value->IsObject()) {
    ThrowArgError(kBadResume);
    return false;
  }
  v8::Local<v8::Object> resume = value.As<v8::Object>();
  const char* const names[] = {"frame",   "sequence",     "offset", "acTL",
                               "palette", "transparency", "check"};
  double numbers[7];
  for (int i = 0; i < 7; ++i) {
    v8::Local<v8::Value> field;
    if (!Nan::Get(resume, Key(names[i])).ToLocal(&field)) return false;
    const double n = field->IsNumber() ? field.As<v8::Number>()->Value() : -1;
    const double max = i < 2 ? 4294967295.0 : 9007199254740991.0;
    if (!(n >= 0 && n <= max) || n != std::floor(n)) {
      ThrowArgError(kBadResume);
      return false;
    }
    numbers[i] = n;
  }
  out->frame = static_cast<uint32_t>(numbers[0]);
  out->sequence = static_cast<uint32_t>(numbers[1]);
  out->offset = static_cast<size_t>(numbers[2]);
  out->acTL = static_cast<size_t>(numbers[3]);
  out->palette = static_cast<size_t>(numbers[4]);
  out->transparency = static_cast<size_t>(numbers[5]);
  out->check = static_cast<uint64_t>(numbers[6]);
  return ReadTruthy(resume, "defaultIsFrame", &out->defaultIsFrame);
}

v8::Local<v8::Value> ResumeObject(const FramesResume& resume) {
  if (resume.frame == 0) return Nan::Null();
  v8::Local<v8::Object> out = Nan::New<v8::Object>();
  Put(out, "frame", Number(resume.frame));
  Put(out, "sequence", Number(resume.sequence));
  Put(out, "offset", Number(static_cast<double>(resume.offset)));
  Put(out, "acTL", Number(static_cast<double>(resume.acTL)));
  Put(out, "palette", Number(static_cast<double>(resume.palette)));
  Put(out, "transparency", Number(static_cast<double>(resume.transparency)));
  Put(out, "defaultIsFrame", Nan::New(resume.defaultIsFrame));
  Put(out, "check", Number(static_cast<double>(resume.check)));
  return out;
}

FramesRequest ReadFramesOptions(v8::Local<v8::Value> value, bool pinCanvas) {
  FramesRequest request;
  if (value->IsUndefined()) {
    request.ok = true;
    return request;
  }
  if (!value->IsObject()) {
    ThrowArgError(kOptionsNotObject);
    return request;
  }
  v8::Local<v8::Object> options = value.As<v8::Object>();
  FramesOptions& o = request.options;
  if (!ReadTruthy(options, "compose", &o.compose) || !ReadCount(options, "start", &o.start) ||
      !ReadCount(options, "count", &o.count) || !ReadTruthy(options, "partial", &o.partial) ||
      !ReadResume(options, &o.resume)) {
    return request;
  }
  v8::Local<v8::Value> canvas;
  if (!Nan::Get(options, Key("canvas")).ToLocal(&canvas)) return request;
  if (!canvas->IsUndefined() && !canvas->IsNull()) {
    if (!canvas->IsArrayBufferView()) {
      ThrowArgError(kBadCanvas);
      return request;
    }
    uint8_t* data = reinterpret_cast<uint8_t*>(node::Buffer::Data(canvas));
    size_t length = node::Buffer::Length(canvas);
    if (pinCanvas) {
      if (!PinInput(canvas, &request.canvasPin)) {
        Nan::ThrowError(WithCode(Nan::Error(kFramesOutOfMemory), "ERR_PNG_MEMORY"));
        return request;
      }
      // Pinned memory the job alone writes until its callback.
      data = const_cast<uint8_t*>(request.canvasPin.data);
      length = request.canvasPin.length;
    }
    if (data == nullptr) length = 0;
    // A zero-length canvas still means "resume": the core refuses its size.
    o.canvas = length == 0 ? emptyCanvas : data;
    o.canvasLength = length;
    if (request.canvasPin.copy.empty()) request.canvasValue = canvas;
  }
  request.ok = true;
  return request;
}

const char* DisposeName(uint8_t dispose) {
  return dispose == 1 ? "background" : dispose == 2 ? "previous" : "none";
}

// The result object; takes every frame's pixels over (their Buffers free
// them from then on).
// `canvas` is the caller's canvas view when the core used it in place.
v8::Local<v8::Object> MakeFrames(FramesResult* result, const FramesOptions& options,
                                 v8::Local<v8::Value> canvas) {
  const AnimationScan& scan = result->scan;
  v8::Local<v8::Object> out = Nan::New<v8::Object>();
  Put(out, "width", Number(scan.width));
  Put(out, "height", Number(scan.height));
  Put(out, "fileBitDepth", Number(scan.bitDepth));
  Put(out, "fileColorType", Number(scan.colorType));
  Put(out, "interlaced", Nan::New(scan.interlace == 1));
  Put(out, "frameCount", Number(scan.numFrames));
  Put(out, "loops", Number(scan.numPlays));
  Put(out, "defaultImageIsFrame", Nan::New(scan.defaultIsFrame));
  // What is needed to read the raw frames: PLTE and tRNS as stored.
  Put(out, "palette",
      !result->palette.empty() ? Bytes(result->palette.data(), result->palette.size())
                               : v8::Local<v8::Value>(Nan::Null()));
  Put(out, "transparency",
      result->hasTransparency ? Bytes(result->transparency.data(), result->transparency.size())
                              : v8::Local<v8::Value>(Nan::Null()));
  v8::Local<v8::Array> frames = Nan::New<v8::Array>(static_cast<int>(result->frames.size()));
  for (size_t i = 0; i < result->frames.size(); ++i) {
    DecodedFrame& frame = result->frames[i];
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    const FrameControl& c = frame.control;
    Put(entry, "index", Number(static_cast<double>(options.start + i)));
    Put(entry, "x", Number(c.x));
    Put(entry, "y", Number(c.y));
    Put(entry, "width", Number(c.width));
    Put(entry, "height", Number(c.height));
    Put(entry, "delayNumerator", Number(c.delayNumerator));
    Put(entry, "delayDenominator", Number(c.delayDenominator));
    Put(entry, "dispose", Key(DisposeName(c.dispose)));
    Put(entry, "blend", Key(c.blend == 1 ? "over" : "source"));
    Put(entry, "isDefaultImage", Nan::New(frame.isDefaultImage));
    Put(entry, "imageWidth", Number(frame.width));
    Put(entry, "imageHeight", Number(frame.height));
    Put(entry, "bitDepth", Number(frame.bitDepth));
    Put(entry, "colorType", Number(frame.colorType));
    Put(entry, "channels", Number(frame.channels));
    Put(entry, "rowBytes", Number(static_cast<double>(frame.rowBytes)));
    v8::Local<v8::Value> data = Nan::Null();
    uint8_t* pixels = frame.pixels;
    frame.pixels = nullptr;
    v8::Local<v8::Object> buffer;
    // The Buffer frees the block, also when making it fails.
    if (pixels != nullptr &&
        Nan::NewBuffer(reinterpret_cast<char*>(pixels), static_cast<uint32_t>(frame.size))
            .ToLocal(&buffer)) {
      data = buffer;
    }
    Put(entry, "data", data);
    PutIndex(frames, static_cast<uint32_t>(i), entry);
  }
  Put(out, "frames", frames);
  v8::Local<v8::Value> next = Nan::Null();
  if (result->canvas != nullptr && result->ownsCanvas) {
    // Handed over as it is, as the frames are.
    uint8_t* pixels = result->canvas;
    result->canvas = nullptr;
    result->ownsCanvas = false;
    v8::Local<v8::Object> buffer;
    if (Nan::NewBuffer(reinterpret_cast<char*>(pixels), static_cast<uint32_t>(result->canvasSize))
            .ToLocal(&buffer)) {
      next = buffer;
    }
  } else if (result->canvas != nullptr) {
    next = !canvas.IsEmpty() ? canvas : Bytes(result->canvas, result->canvasSize);
  }
  Put(out, "canvas", next);
  v8::Local<v8::Array> warnings = Nan::New<v8::Array>(static_cast<int>(result->warnings.size()));
  for (size_t i = 0; i < result->warnings.size(); ++i) {
    PutIndex(warnings, static_cast<uint32_t>(i), Nan::New(result->warnings[i]).ToLocalChecked());
  }
  Put(out, "warnings", warnings);
  Put(out, "resume", ResumeObject(result->resume));
  return out;
}

v8::Local<v8::Value> FramesError(const FramesResult& result) {
  return WithCode(Nan::Error(result.reason.c_str()), CodeOf(result.failure));
}

class DecodeFramesWorker : public ModuleWorker {
 public:
  DecodeFramesWorker(Nan::Callback* callback, ModuleState* state, v8::Local<v8::Object> view,
                     PinnedInput input, FramesRequest request)
      : ModuleWorker(callback, state, "pngmill:decodeFrames", view),
        input_(std::move(input)),
        request_(std::move(request)) {
    // A canvas copy moved with the request: point at its new home.
    if (!request_.canvasPin.copy.empty()) request_.options.canvas = request_.canvasPin.copy.data();
    if (!request_.canvasValue.IsEmpty()) SaveToPersistent("canvas", request_.canvasValue);
    request_.canvasValue.Clear();
  }

  void Execute() override {
    try {
      result_.reset(new FramesResult());
    } catch (...) {
      return SetErrorMessage(kFramesOutOfMemory);
    }
    ok_ = DecodeFrames(input_.data, input_.length, request_.options, result_.get());
    input_.Release();
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[2] = {Nan::Null(), Nan::Undefined()};
    if (!ok_) {
      argv[0] = FramesError(*result_);
    } else {
      v8::Local<v8::Value> canvas;
      if (request_.canvasPin.copy.empty() && request_.options.canvas != nullptr) {
        canvas = GetFromPersistent("canvas");
      }
      argv[1] = MakeFrames(result_.get(), request_.options, canvas);
    }
    request_.canvasPin.Release();
    callback->Call(2, argv, async_resource);
  }

  void HandleErrorCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {WithCode(Nan::Error(ErrorMessage()), "ERR_PNG_MEMORY"),
                                   Nan::Undefined()};
    callback->Call(2, argv, async_resource);
  }

 private:
  PinnedInput input_;
  FramesRequest request_;
  std::unique_ptr<FramesResult> result_;
  bool ok_ = false;
};

// ---- encoding

// Everything an animation encode needs, owned. The rows stay where the
// caller's views hold them, pinned as each is read (no copy: an encode holds
// what it makes and little more), so that a getter that runs later and
// detaches or transfers a view leaves the memory the encode reads in place.
struct AnimationRequest {
  AnimationInput input;
  std::vector<PinnedInput> rows;  // one per frame
  PinnedInput defaultRows;

  // Points the input at the pinned rows.
  void Bind() {
    for (size_t i = 0; i < rows.size(); ++i) {
      input.frames[i].data = rows[i].data;
      input.frames[i].length = rows[i].length;
    }
    input.defaultData = defaultRows.data;
    input.defaultLength = defaultRows.length;
  }
};

// The view `value` (named `name` in the error) pinned into *out.
bool PinRows(v8::Local<v8::Value> value, const std::string& name, PinnedInput* out) {
  if (!value->IsArrayBufferView()) {
    return OptionReader::TypeFail(name + " must be a Buffer or another ArrayBufferView.");
  }
  if (!PinInput(value, out)) {
    Throw(ErrorKind::kEncode, kCopyFailed);
    return false;
  }
  return true;
}

bool ReadAnimation(v8::Local<v8::Value> optionsValue, v8::Local<v8::Value> framesValue,
                   AnimationRequest* request) {
  if (!optionsValue->IsObject()) return OptionReader::TypeFail(kEncodeOptionsNotObject);
  AnimationInput& input = request->input;
  if (!ReadEncodeImageOptions(optionsValue, &input.options)) return false;
  OptionReader options(optionsValue.As<v8::Object>(), "options");
  if (!options.Integer("loops", &input.loops)) return false;
  v8::Local<v8::Value> defaultImage;
  bool given;
  if (!options.Field("defaultImage", &defaultImage, &given)) return false;
  if (given) {
    if (!PinRows(defaultImage, "options.defaultImage", &request->defaultRows)) return false;
    input.hasDefaultImage = true;
    input.defaultStride = input.options.stride;
  }
  if (!framesValue->IsArray()) return OptionReader::TypeFail(kFramesNotArray);
  v8::Local<v8::Array> frames = framesValue.As<v8::Array>();
  // The length on entry: a getter that changes the array cannot extend the loop.
  const uint32_t count = frames->Length();
  // Room for what the length claims only up to kReservedFrames: a sparse
  // array of 2^32 - 1 holes is refused at its first hole, not by the
  // allocator, and the vectors grow with the frames that are there.
  constexpr uint32_t kReservedFrames = 4096;
  try {
    input.frames.reserve(count < kReservedFrames ? count : kReservedFrames);
    request->rows.reserve(count < kReservedFrames ? count : kReservedFrames);
  } catch (...) {
    Throw(ErrorKind::kEncode, kCopyFailed);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = "frames[" + std::to_string(i) + "]";
    v8::Local<v8::Value> element;
    if (!Nan::Get(frames, i).ToLocal(&element)) return false;
    if (!element->IsObject()) return OptionReader::TypeFail(name + " must be an object.");
    OptionReader frame(element.As<v8::Object>(), name);
    AnimationFrameInput f;
    f.width = input.options.width;
    f.height = input.options.height;
    int64_t stride = INT64_MIN;
    if (!frame.Integer("x", &f.x) || !frame.Integer("y", &f.y) ||
        !frame.Integer("width", &f.width) || !frame.Integer("height", &f.height) ||
        !frame.Integer("stride", &stride) || !frame.Integer("delayNumerator", &f.delayNumerator) ||
        !frame.Integer("delayDenominator", &f.delayDenominator) ||
        !frame.Integer("dispose", &f.dispose) || !frame.Integer("blend", &f.blend)) {
      return false;
    }
    // -1 is the core's "rowBytes"; as a value given here it is just too small.
    if (stride != INT64_MIN) f.stride = stride == -1 ? -2 : stride;
    v8::Local<v8::Value> data;
    if (!frame.Field("data", &data, &given)) return false;
    request->rows.emplace_back();
    if (!PinRows(data, frame.Name("data"), &request->rows.back())) return false;
    input.frames.push_back(f);
  }
  request->Bind();
  return true;
}

class EncodeAnimationWorker : public ModuleWorker {
 public:
  EncodeAnimationWorker(Nan::Callback* callback, ModuleState* state,
                        std::unique_ptr<AnimationRequest> request)
      : ModuleWorker(callback, state, "pngmill:encodeAnimation"), request_(std::move(request)) {}

  void Execute() override {
    try {
      result_ = EncodeAnimation(request_->input);
    } catch (const EncodeError& error) {
      fault_ = error.fault;
      SetErrorMessage(error.message());
    }
    request_.reset();
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> buffer = Bytes(result_.data(), result_.size());
    PngBytes().swap(result_);
    v8::Local<v8::Value> argv[] = {Nan::Null(), buffer};
    callback->Call(2, argv, async_resource);
  }

  void HandleErrorCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {MakeError(KindOf(fault_), ErrorMessage())};
    callback->Call(1, argv, async_resource);
  }

 private:
  std::unique_ptr<AnimationRequest> request_;
  PngBytes result_;
  EncodeFault fault_ = EncodeFault::kEncode;
};

// An async encode with the fast engine: jobs on the libuv thread pool that
// each take the animation's tasks (AnimationJob::Work) as long as there are
// any, as many jobs as it can keep busy (at most 8, and the pool's size
// decides how many run at once), then one job that puts the file together.
// Every job is a uv_work_t counted in ModuleState, so a worker's teardown
// waits for each; the baton lives until the last of them has completed, and
// once the environment is closing no further job is queued and no script
// is called.
class AnimationBaton {
 public:
  AnimationBaton(v8::Local<v8::Function> callback, ModuleState* state,
                 std::unique_ptr<AnimationRequest> request)
      : callback_(callback),
        resource_("pngmill:encodeAnimation"),
        state_(state),
        request_(std::move(request)),
        job_(request_->input) {}

  // Main thread: queues the work jobs; false if libuv refused the first.
  bool Start() {
    const unsigned jobs = job_.Threads(EncodeThreads());
    for (unsigned i = 0; i < jobs; ++i) {
      if (!Queue(new Work{{}, this, false})) return i > 0;
    }
    return true;
  }

 private:
  struct Work {
    uv_work_t request;
    AnimationBaton* baton;
    bool finish;
  };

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

  // Pool thread: engine-free work only.
  static void Execute(uv_work_t* request) {
    Work* work = static_cast<Work*>(request->data);
    AnimationBaton* baton = work->baton;
    if (!work->finish) {
      baton->job_.Start();
      baton->job_.Work();
      return;
    }
    baton->Finish();
  }

  void Finish() {
    try {
      file_ = job_.Finish();
    } catch (const EncodeError& error) {
      failed_ = true;
      fault_ = error.fault;
      try {
        error_ = error.message();
      } catch (...) {
        error_.clear();
      }
    }
  }

  // Main thread, once per job.
  static void AfterWork(uv_work_t* request, int) {
    Work* work = static_cast<Work*>(request->data);
    AnimationBaton* baton = work->baton;
    const bool finish = work->finish;
    delete work;
    baton->state_->JobDone();
    --baton->outstanding_;
    baton->Next(finish);
    if (baton->outstanding_ == 0 && baton->done_) delete baton;
  }

  void Next(bool finished) {
    if (done_) return;
    if (state_->closing() || v8::Isolate::GetCurrent()->IsExecutionTerminating()) {
      done_ = true;  // only frees from here on
      return;
    }
    if (!finished) {
      if (outstanding_ > 0) return;  // the last work job queues the finish
      if (Queue(new Work{{}, this, true})) return;
      Finish();  // the pool refused: here, then
    }
    Complete();
  }

  void Complete() {
    done_ = true;
    Nan::HandleScope scope;
    request_.reset();
    if (failed_) {
      v8::Local<v8::Value> argv[] = {
          MakeError(KindOf(fault_), error_.empty() ? kPngEncodeFailed : error_.c_str())};
      callback_.Call(1, argv, &resource_);
      return;
    }
    v8::Local<v8::Value> buffer = Bytes(file_.data(), file_.size());
    PngBytes().swap(file_);
    v8::Local<v8::Value> argv[] = {Nan::Null(), buffer};
    callback_.Call(2, argv, &resource_);
  }

  Nan::Callback callback_;
  Nan::AsyncResource resource_;
  ModuleState* state_;
  std::unique_ptr<AnimationRequest> request_;  // the rows, pinned
  AnimationJob job_;
  PngBytes file_;
  bool failed_ = false;
  EncodeFault fault_ = EncodeFault::kEncode;
  std::string error_;
  size_t outstanding_ = 0;  // jobs queued and not yet completed
  bool done_ = false;       // nothing more to queue or call
};

}  // namespace

NAN_METHOD(DecodeFrames) {
  if (!info[0]->IsArrayBufferView()) return ThrowArgError(kInputNotView);
  FramesRequest request = ReadFramesOptions(info[1], false);
  if (!request.ok) return;
  // Measured after the options, whose getters may have detached the input.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(node::Buffer::Data(info[0]));
  const size_t length = node::Buffer::Length(info[0]);
  FramesResult result;
  if (!DecodeFrames(bytes, length, request.options, &result)) {
    return Nan::ThrowError(FramesError(result));
  }
  info.GetReturnValue().Set(MakeFrames(&result, request.options, request.canvasValue));
}

NAN_METHOD(DecodeFramesAsync) {
  if (!info[0]->IsArrayBufferView()) return ThrowArgError(kInputNotView);
  if (!info[2]->IsFunction()) return ThrowArgError(kCallbackNotFunction);
  FramesRequest request = ReadFramesOptions(info[1], true);
  if (!request.ok) return;
  PinnedInput input;
  if (!PinInput(info[0], &input)) {
    return Nan::ThrowError(WithCode(Nan::Error(kCopyFailed), "ERR_PNG_MEMORY"));
  }
  ModuleState* state = ModuleState::ForIsolate(info.GetIsolate());
  auto* worker =
      new DecodeFramesWorker(new Nan::Callback(info[2].As<v8::Function>()), state,
                             info[0].As<v8::Object>(), std::move(input), std::move(request));
  state->JobQueued();
  Nan::AsyncQueueWorker(worker);
}

NAN_METHOD(EncodeAnimationSync) {
  AnimationRequest request;
  if (!ReadAnimation(info[0], info[1], &request)) return;
  PngBytes png;
  try {
    png = EncodeAnimation(request.input, EncodeThreads());
  } catch (const EncodeError& error) {
    return Nan::ThrowError(MakeError(KindOf(error.fault), error.message()));
  }
  info.GetReturnValue().Set(Bytes(png.data(), png.size()));
}

NAN_METHOD(EncodeAnimationAsync) {
  std::unique_ptr<AnimationRequest> request;
  try {
    request.reset(new AnimationRequest());
  } catch (...) {
    return Nan::ThrowError(MakeError(ErrorKind::kEncode, kCopyFailed));
  }
  if (!ReadAnimation(info[0], info[1], request.get())) return;
  if (!info[2]->IsFunction()) {
    return Nan::ThrowError(MakeError(ErrorKind::kType, "callback must be a function."));
  }
  // Refusals are thrown here, before anything is queued.
  EncodeFault fault;
  if (const char* bad = CheckAnimation(request->input, &fault)) {
    return Nan::ThrowError(MakeError(KindOf(fault), bad));
  }
  ModuleState* state = ModuleState::ForIsolate(info.GetIsolate());
  if (UsesFastEngine(request->input.options)) {
    AnimationBaton* baton;
    try {
      baton = new AnimationBaton(info[2].As<v8::Function>(), state, std::move(request));
    } catch (...) {
      return Nan::ThrowError(MakeError(ErrorKind::kEncode, kCopyFailed));
    }
    if (!baton->Start()) {
      delete baton;
      return Nan::ThrowError(MakeError(ErrorKind::kEncode, kPngEncodeFailed));
    }
    return;
  }
  auto* worker = new EncodeAnimationWorker(new Nan::Callback(info[2].As<v8::Function>()), state,
                                           std::move(request));
  state->JobQueued();
  Nan::AsyncQueueWorker(worker);
}

}  // namespace pngmill
