// The two entries of EncodeImage: on the calling thread, and as a job on the
// libuv thread pool (EncodeImageWorker). Both read `options` into an
// EncodeOptions the same way and have the core check it before anything is
// encoded or queued.
//
// Reading an option may run script (getters, proxies): any exception it
// throws ends the call and reaches the caller unchanged, and the data buffer
// is measured only once every option has been read.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apng/handlers.h"
#include "encode/encode.h"
#include "encode/fast_png.h"
#include "encode/png_write.h"
#include "module/args.h"
#include "module/js_values.h"
#include "module/state.h"

namespace pngmill {

namespace {

const char kDataNotView[] = "data must be a Buffer or another ArrayBufferView.";
const char kOptionsNotObject[] = "options must be an object.";
const char kCallbackNotFunction[] = "callback must be a function.";
const char kCopyFailed[] = "Out of memory copying the data.";

// A number (count 1) or an array of three numbers (count 3).
bool ToColour(v8::Local<v8::Value> value, const std::string& name, EncodeColour* out) {
  if (value->IsNumber()) {
    out->count = 1;
    return OptionReader::ToInteger(value, name, &out->value[0]);
  }
  if (!value->IsArray())
    return OptionReader::TypeFail(name + " must be a number or an array [r, g, b].");
  v8::Local<v8::Array> array = value.As<v8::Array>();
  if (array->Length() != 3) {
    Throw(ErrorKind::kValue, name + " must be an array of three numbers [r, g, b].");
    return false;
  }
  out->count = 3;
  for (uint32_t i = 0; i < 3; ++i) {
    v8::Local<v8::Value> element;
    if (!Nan::Get(array, i).ToLocal(&element)) return false;
    if (!OptionReader::ToInteger(element, name + "[" + std::to_string(i) + "]", &out->value[i]))
      return false;
  }
  return true;
}

bool ReadPlacement(OptionReader& options, const char* key, std::optional<EncodePlacement>* out) {
  v8::Local<v8::Object> object;
  if (!options.Object(key, &object)) return false;
  if (object.IsEmpty()) return true;
  OptionReader fields(object, options.Name(key));
  EncodePlacement placement;
  if (!fields.Integer("x", &placement.x) || !fields.Integer("y", &placement.y) ||
      !fields.Integer("unit", &placement.unit)) {
    return false;
  }
  *out = placement;
  return true;
}

bool ReadTime(OptionReader& options, std::optional<EncodeTime>* out) {
  v8::Local<v8::Object> object;
  if (!options.Object("time", &object)) return false;
  if (object.IsEmpty()) return true;
  OptionReader fields(object, "options.time");
  EncodeTime time;
  if (!fields.Integer("year", &time.year) || !fields.Integer("month", &time.month) ||
      !fields.Integer("day", &time.day) || !fields.Integer("hour", &time.hour) ||
      !fields.Integer("minute", &time.minute) || !fields.Integer("second", &time.second)) {
    return false;
  }
  *out = time;
  return true;
}

bool ReadIccProfile(OptionReader& options, std::optional<EncodeIccProfile>* out) {
  v8::Local<v8::Object> object;
  if (!options.Object("iccProfile", &object)) return false;
  if (object.IsEmpty()) return true;
  OptionReader fields(object, "options.iccProfile");
  EncodeIccProfile profile;
  if (!fields.String("name", /* latin1 */ true, &profile.name)) return false;
  v8::Local<v8::Value> data;
  bool given;
  if (!fields.Field("data", &data, &given)) return false;
  if (!OptionReader::ToBytes(data, "options.iccProfile.data", &profile.data)) return false;
  *out = std::move(profile);
  return true;
}

bool ReadText(OptionReader& options, std::vector<EncodeText>* out) {
  v8::Local<v8::Value> value;
  bool given;
  if (!options.Field("text", &value, &given)) return false;
  if (!given) return true;
  if (!value->IsArray()) return OptionReader::TypeFail("options.text must be an array.");
  v8::Local<v8::Array> array = value.As<v8::Array>();
  // The length as it was on entry: an element getter that grows the array
  // cannot keep the loop going, and one that shrinks it leaves undefined
  // elements, which are refused.
  const uint32_t count = array->Length();
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = "options.text[" + std::to_string(i) + "]";
    v8::Local<v8::Value> element;
    if (!Nan::Get(array, i).ToLocal(&element)) return false;
    if (!element->IsObject()) return OptionReader::TypeFail(name + " must be an object.");
    OptionReader fields(element.As<v8::Object>(), name);
    EncodeText text;
    if (!fields.Integer("type", &text.type)) return false;
    const bool international = text.type == kTextInternational || text.type == kTextInternationalZ;
    if (!fields.String("keyword", /* latin1 */ true, &text.keyword) ||
        !fields.String("text", /* latin1 */ !international, &text.text) ||
        !fields.String("language", /* latin1 */ false, &text.language) ||
        !fields.String("translatedKeyword", /* latin1 */ false, &text.translatedKeyword)) {
      return false;
    }
    try {
      out->push_back(std::move(text));
    } catch (...) {
      Throw(ErrorKind::kEncode, kCopyFailed);
      return false;
    }
  }
  return true;
}

// options.chunks: [{ type, data, position }], written as given.
bool ReadChunks(OptionReader& options, std::vector<EncodeOptions::Chunk>* out) {
  v8::Local<v8::Value> value;
  bool given;
  if (!options.Field("chunks", &value, &given)) return false;
  if (!given) return true;
  if (!value->IsArray()) return OptionReader::TypeFail("options.chunks must be an array.");
  v8::Local<v8::Array> array = value.As<v8::Array>();
  const uint32_t count = array->Length();
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = "options.chunks[" + std::to_string(i) + "]";
    v8::Local<v8::Value> element;
    if (!Nan::Get(array, i).ToLocal(&element)) return false;
    if (!element->IsObject()) return OptionReader::TypeFail(name + " must be an object.");
    OptionReader fields(element.As<v8::Object>(), name);
    EncodeOptions::Chunk chunk;
    v8::Local<v8::Value> data;
    bool dataGiven;
    if (!fields.String("type", /* latin1 */ true, &chunk.type) ||
        !fields.Integer("position", &chunk.position) || !fields.Field("data", &data, &dataGiven) ||
        !OptionReader::ToBytes(data, name + ".data", &chunk.data)) {
      return false;
    }
    try {
      out->push_back(std::move(chunk));
    } catch (...) {
      Throw(ErrorKind::kEncode, kCopyFailed);
      return false;
    }
  }
  return true;
}

// An array of `count` integers; false when an exception is pending.
bool ReadIntegers(v8::Local<v8::Value> value, const std::string& name, uint32_t count,
                  int64_t* out) {
  if (!value->IsArray() || value.As<v8::Array>()->Length() != count) {
    return OptionReader::TypeFail(name + " must be an array of " + std::to_string(count) +
                                  " numbers.");
  }
  for (uint32_t i = 0; i < count; ++i) {
    v8::Local<v8::Value> element;
    if (!Nan::Get(value.As<v8::Array>(), i).ToLocal(&element)) return false;
    if (!OptionReader::ToInteger(element, name + "[" + std::to_string(i) + "]", &out[i])) {
      return false;
    }
  }
  return true;
}

// cICP as [4 numbers], mDCV as { chromaticity: [8 numbers], maxLuminance,
// minLuminance }, cLLI as { maxCll, maxFall }, all in the chunks' own units,
// and eXIf as bytes.
bool ReadColourChunks(OptionReader& options, EncodeOptions* o) {
  v8::Local<v8::Value> field;
  bool given;
  if (!options.Field("cicp", &field, &given)) return false;
  if (given) {
    int64_t values[4];
    if (!ReadIntegers(field, "options.cicp", 4, values)) return false;
    o->cicp = std::vector<int64_t>(values, values + 4);
  }
  v8::Local<v8::Object> object;
  if (!options.Object("mdcv", &object)) return false;
  if (!object.IsEmpty()) {
    OptionReader fields(object, "options.mdcv");
    EncodeOptions::MasteringDisplay display;
    if (!fields.Field("chromaticity", &field, &given) ||
        !ReadIntegers(field, "options.mdcv.chromaticity", 8, display.chromaticity) ||
        !fields.Integer("maxLuminance", &display.maxLuminance) ||
        !fields.Integer("minLuminance", &display.minLuminance)) {
      return false;
    }
    o->mdcv = display;
  }
  object.Clear();
  if (!options.Object("clli", &object)) return false;
  if (!object.IsEmpty()) {
    OptionReader fields(object, "options.clli");
    EncodeOptions::ContentLight light;
    if (!fields.Integer("maxCll", &light.maxCll) || !fields.Integer("maxFall", &light.maxFall)) {
      return false;
    }
    o->clli = light;
  }
  if (!options.Field("exif", &field, &given)) return false;
  if (given) {
    o->exif.emplace();
    if (!OptionReader::ToBytes(field, "options.exif", &*o->exif)) return false;
  }
  return true;
}

// The options argument into *out; false when an exception is pending.
bool ReadOptions(v8::Local<v8::Value> value, EncodeOptions* out) {
  if (!value->IsObject()) return OptionReader::TypeFail(kOptionsNotObject);
  OptionReader options(value.As<v8::Object>(), "options");
  EncodeOptions& o = *out;
  std::optional<int64_t> stride;
  if (!options.Integer("width", &o.width) || !options.Integer("height", &o.height) ||
      !options.Integer("bitDepth", &o.bitDepth) || !options.Integer("colorType", &o.colorType) ||
      !options.Integer("stride", &stride) ||
      !options.Boolean("premultipliedBgra", &o.premultipliedBgra) ||
      !options.Integer("level", &o.level) || !options.Integer("filter", &o.filter) ||
      !options.Integer("strategy", &o.strategy) || !options.Boolean("interlace", &o.interlace) ||
      !options.Integer("engine", &o.engine)) {
    return false;
  }
  // -1 is the core's "rowBytes"; as a value given here it is just too small.
  if (stride) o.stride = *stride == -1 ? -2 : *stride;

  v8::Local<v8::Value> field;
  bool given;
  if (!options.Field("palette", &field, &given)) return false;
  if (given) {
    o.palette.emplace();
    if (!OptionReader::ToBytes(field, "options.palette", &*o.palette)) return false;
  }
  if (!options.Field("transparency", &field, &given)) return false;
  if (given && field->IsArrayBufferView()) {
    o.paletteAlpha.emplace();
    if (!OptionReader::ToBytes(field, "options.transparency", &*o.paletteAlpha)) return false;
  } else if (given) {
    o.transparentColour.emplace();
    if (!ToColour(field, "options.transparency", &*o.transparentColour)) {
      return false;
    }
  }
  if (!options.Integer("gamma", &o.gamma) || !options.Integer("srgb", &o.srgbIntent) ||
      !ReadIccProfile(options, &o.iccProfile)) {
    return false;
  }
  if (!options.Field("background", &field, &given)) return false;
  if (given) {
    o.background.emplace();
    if (!ToColour(field, "options.background", &*o.background)) return false;
  }
  return ReadPlacement(options, "density", &o.density) &&
         ReadPlacement(options, "offset", &o.offset) && ReadTime(options, &o.time) &&
         ReadText(options, &o.text) && ReadColourChunks(options, &o) &&
         ReadChunks(options, &o.chunks) && options.Boolean("indicesAsStored", &o.indicesAsStored);
}

// The core's checks, raised as the caller's error; false when refused.
bool CheckOrThrow(const EncodeOptions& options, const uint8_t* data, size_t length) {
  EncodeFault fault;
  const char* bad = CheckEncodeOptions(options, data, length, &fault);
  if (bad == nullptr) return true;
  Throw(KindOf(fault), bad);
  return false;
}

class EncodeImageWorker : public ModuleWorker {
 public:
  // `input.data` stays alive until Execute is done with it.
  EncodeImageWorker(Nan::Callback* callback, ModuleState* state, v8::Local<v8::Object> view,
                    PinnedInput input, EncodeOptions options)
      : ModuleWorker(callback, state, "nan:AsyncWorker", view),
        input(std::move(input)),
        options(std::move(options)) {}

  // Pool thread: no engine calls.
  void Execute() override {
    try {
      result = EncodeImage(input.data, input.length, options);
    } catch (const EncodeError& error) {
      fault = error.fault;
      SetErrorMessage(error.message());
    }
    input.Release();
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    if (result.size() > kMaxPngSize) {
      fault = EncodeFault::kEncode;
      SetErrorMessage(kPngTooLarge);
      return HandleErrorCallback();
    }
    v8::Local<v8::Object> buffer;
    // Empty only when the environment can no longer make objects.
    if (!CopyToBuffer(result).ToLocal(&buffer)) {
      return;
    }
    PngBytes().swap(result);
    v8::Local<v8::Value> argv[] = {Nan::Null(), buffer};
    callback->Call(2, argv, async_resource);
  }

  void HandleErrorCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {MakeError(KindOf(fault), ErrorMessage())};
    callback->Call(1, argv, async_resource);
  }

 private:
  PinnedInput input;
  EncodeOptions options;
  PngBytes result;
  EncodeFault fault = EncodeFault::kEncode;
};

// An async encode with the parallel engine: one pool job writes the head
// and plans the strips, one pool job per strip compresses it, and a last
// pool job joins them into the file. Every job is a uv_work_t counted in
// ModuleState, so a worker's teardown waits for each; the baton lives until
// the last of them has completed, and once the environment is closing no
// further job is queued and no script is called.
class FastEncodeBaton {
 public:
  FastEncodeBaton(v8::Local<v8::Function> callback, ModuleState* state, v8::Local<v8::Object> view,
                  PinnedInput input, EncodeOptions options)
      : callback_(callback),
        resource_("pngmill:encodeImage"),
        state_(state),
        input_(std::move(input)),
        options_(std::move(options)) {
    view_.Reset(view);
  }
  ~FastEncodeBaton() { view_.Reset(); }

  // Main thread: queues the first job; false if libuv refused it.
  bool Start() { return Queue(new Work{{}, this, kStart, 0}); }

 private:
  enum Stage { kStart, kStrip, kFinish };
  struct Work {
    uv_work_t request;
    FastEncodeBaton* baton;
    Stage stage;
    size_t index;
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
    FastEncodeBaton* baton = work->baton;
    try {
      switch (work->stage) {
        case kStart:
          StartFastEncode(baton->input_.data, baton->input_.length, baton->options_, &baton->job_);
          baton->results_.resize(baton->job_.plan.strips.size());
          break;
        case kStrip:
          baton->results_[work->index] = CompressStrip(baton->job_.plan, work->index);
          break;
        case kFinish:
          baton->file_ = FinishFastEncode(baton->job_, &baton->results_);
          break;
      }
    } catch (const EncodeError& error) {
      baton->Fail(error.fault, error.message());
    } catch (...) {
      baton->Fail(EncodeFault::kEncode, kPngEncodeFailed);
    }
  }

  // Main thread, once per job.
  static void AfterWork(uv_work_t* request, int) {
    Work* work = static_cast<Work*>(request->data);
    FastEncodeBaton* baton = work->baton;
    const Stage stage = work->stage;
    delete work;
    baton->state_->JobDone();
    --baton->outstanding_;
    baton->Next(stage);
    if (baton->outstanding_ == 0 && baton->done_) delete baton;
  }

  void Fail(EncodeFault fault, const char* message) {
    // Strip jobs run at once on several threads; only the stages run alone
    // (start, finish) set the error, strips report theirs in their results.
    failed_ = true;
    fault_ = fault;
    try {
      error_ = message;
    } catch (...) {
      error_.clear();
    }
  }

  void Next(Stage stage) {
    if (done_) return;
    if (state_->closing() || v8::Isolate::GetCurrent()->IsExecutionTerminating()) {
      done_ = true;  // only frees from here on
      return;
    }
    if (failed_) return Complete();
    if (stage == kStart) {
      for (size_t i = 0; i < job_.plan.strips.size(); ++i) {
        if (!Queue(new Work{{}, this, kStrip, i})) {
          // The pool refused: this strip runs here instead.
          results_[i] = CompressStrip(job_.plan, i);
        }
      }
      if (outstanding_ > 0) return;
      stage = kStrip;
    }
    if (stage == kStrip) {
      if (outstanding_ > 0) return;  // the last strip job queues the join
      if (Queue(new Work{{}, this, kFinish, 0})) return;
      Fail(EncodeFault::kEncode, kPngEncodeFailed);
    }
    Complete();
  }

  void Complete() {
    done_ = true;
    Nan::HandleScope scope;
    if (!failed_ && file_.size() > kMaxPngSize) {
      failed_ = true;
      fault_ = EncodeFault::kEncode;
      error_ = kPngTooLarge;
    }
    if (failed_) {
      v8::Local<v8::Value> argv[] = {
          MakeError(KindOf(fault_), error_.empty() ? kPngEncodeFailed : error_.c_str())};
      callback_.Call(1, argv, &resource_);
      return;
    }
    v8::Local<v8::Object> buffer;
    // Empty only when the environment can no longer make objects.
    if (!CopyToBuffer(file_).ToLocal(&buffer)) {
      return;
    }
    PngBytes().swap(file_);
    v8::Local<v8::Value> argv[] = {Nan::Null(), buffer};
    callback_.Call(2, argv, &resource_);
  }

  Nan::Callback callback_;
  Nan::AsyncResource resource_;
  ModuleState* state_;
  // What keeps the data alive, as for EncodeImageWorker.
  Nan::Persistent<v8::Object> view_;
  PinnedInput input_;
  EncodeOptions options_;

  FastEncodeJob job_;
  std::vector<StripResult> results_;
  PngBytes file_;
  bool failed_ = false;
  EncodeFault fault_ = EncodeFault::kEncode;
  std::string error_;
  size_t outstanding_ = 0;  // jobs queued and not yet completed
  bool done_ = false;       // nothing more to queue or call
};

}  // namespace

bool ReadEncodeImageOptions(v8::Local<v8::Value> value, EncodeOptions* out) {
  return ReadOptions(value, out);
}

NAN_METHOD(EncodeImageSync) {
  Args args(info);
  if (!info[0]->IsArrayBufferView()) return Throw(ErrorKind::kType, kDataNotView);
  EncodeOptions options;
  if (!ReadOptions(info[1], &options)) return;
  // Reading the options may have run script that detached the buffer.
  ByteView data;
  if (!args.Buffer(0, &data)) return;
  PngBytes png;
  try {
    png = EncodeImageWith(data.data, data.length, options, EncodeThreads());
  } catch (const EncodeError& error) {
    return Throw(KindOf(error.fault), error.message());
  }
  if (png.size() > kMaxPngSize) return Throw(ErrorKind::kEncode, kPngTooLarge);
  v8::Local<v8::Object> buffer;
  if (!CopyToBuffer(png).ToLocal(&buffer)) {
    return;
  }
  info.GetReturnValue().Set(buffer);
}

NAN_METHOD(EncodeImageAsync) {
  Args args(info);
  if (!info[0]->IsArrayBufferView()) return Throw(ErrorKind::kType, kDataNotView);
  EncodeOptions options;
  if (!ReadOptions(info[1], &options)) return;
  if (!info[2]->IsFunction()) return Throw(ErrorKind::kType, kCallbackNotFunction);

  // Measured after the options, whose getters may have run script.
  v8::Local<v8::Object> view = info[0].As<v8::Object>();
  PinnedInput input;
  if (!PinInput(view, &input)) return Throw(ErrorKind::kEncode, kCopyFailed);
  // Refusals are thrown here, before anything is queued; the job checks
  // again, as script may change the data meanwhile.
  if (!CheckOrThrow(options, input.data, input.length)) return;

  ModuleState* state = ModuleState::ForIsolate(info.GetIsolate());
  if (UsesFastEngine(options)) {
    FastEncodeBaton* baton;
    try {
      baton = new FastEncodeBaton(info[2].As<v8::Function>(), state, view, std::move(input),
                                  std::move(options));
    } catch (...) {
      return Throw(ErrorKind::kEncode, kCopyFailed);
    }
    if (!baton->Start()) {
      delete baton;
      return Throw(ErrorKind::kEncode, kPngEncodeFailed);
    }
    return;
  }
  auto* worker = new EncodeImageWorker(new Nan::Callback(info[2].As<v8::Function>()), state, view,
                                       std::move(input), std::move(options));
  state->JobQueued();
  Nan::AsyncQueueWorker(worker);
}

}  // namespace pngmill
