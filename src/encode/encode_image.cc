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
#include "module/state.h"

namespace pngmill {

namespace {

const char kCodeType[] = "ERR_INVALID_ARG_TYPE";
const char kCodeRange[] = "ERR_OUT_OF_RANGE";
const char kCodeValue[] = "ERR_INVALID_ARG_VALUE";
const char kCodeEncode[] = "ERR_PNG_ENCODE";

const char kDataNotView[] = "data must be a Buffer or another ArrayBufferView.";
const char kOptionsNotObject[] = "options must be an object.";
const char kCallbackNotFunction[] = "callback must be a function.";
const char kCopyFailed[] = "Out of memory copying the data.";

enum class ErrorKind { kType, kRange, kValue, kEncode };

v8::Local<v8::Value> MakeError(ErrorKind kind, const char* message) {
  v8::Local<v8::Value> error;
  const char* code = kCodeEncode;
  switch (kind) {
    case ErrorKind::kType:
      error = Nan::TypeError(message);
      code = kCodeType;
      break;
    case ErrorKind::kRange:
      error = Nan::RangeError(message);
      code = kCodeRange;
      break;
    case ErrorKind::kValue:
      error = Nan::TypeError(message);
      code = kCodeValue;
      break;
    case ErrorKind::kEncode:
      error = Nan::Error(message);
      break;
  }
  // Defined, not assigned: a setter on Error.prototype is never called.
  Nan::DefineOwnProperty(error.As<v8::Object>(), Nan::New("code").ToLocalChecked(),
                         Nan::New(code).ToLocalChecked())
      .FromMaybe(false);
  return error;
}

void Throw(ErrorKind kind, const std::string& message) {
  Nan::ThrowError(MakeError(kind, message.c_str()));
}

ErrorKind KindOf(EncodeFault fault) {
  switch (fault) {
    case EncodeFault::kOutOfRange:
      return ErrorKind::kRange;
    case EncodeFault::kInvalidValue:
      return ErrorKind::kValue;
    default:
      return ErrorKind::kEncode;
  }
}

// Reads the fields of one options object (or a nested one); `path` names it
// in messages ("options", "options.time", ...). Every reader returns false
// when an exception is pending: a getter threw, or the value was refused.
class OptionReader {
 public:
  OptionReader(v8::Local<v8::Object> object, std::string path)
      : object_(object), path_(std::move(path)) {}

  // The field's value; *given false for undefined and null.
  bool Field(const char* key, v8::Local<v8::Value>* value, bool* given) {
    if (!Nan::Get(object_, Nan::New(key).ToLocalChecked()).ToLocal(value)) return false;
    *given = !(*value)->IsUndefined() && !(*value)->IsNull();
    return true;
  }

  std::string Name(const char* key) const { return path_ + "." + key; }

  // An integer field; left unchanged when not given.
  bool Integer(const char* key, int64_t* out) {
    v8::Local<v8::Value> value;
    bool given;
    if (!Field(key, &value, &given)) return false;
    return !given || ToInteger(value, Name(key), out);
  }
  bool Integer(const char* key, std::optional<int64_t>* out) {
    v8::Local<v8::Value> value;
    bool given;
    if (!Field(key, &value, &given)) return false;
    if (!given) return true;
    int64_t number;
    if (!ToInteger(value, Name(key), &number)) return false;
    *out = number;
    return true;
  }

  bool Boolean(const char* key, bool* out) {
    v8::Local<v8::Value> value;
    bool given;
    if (!Field(key, &value, &given)) return false;
    if (!given) return true;
    if (!value->IsBoolean()) return TypeFail(Name(key) + " must be a boolean.");
    *out = value->IsTrue();
    return true;
  }

  // A nested object; *object empty when not given.
  bool Object(const char* key, v8::Local<v8::Object>* object) {
    v8::Local<v8::Value> value;
    bool given;
    if (!Field(key, &value, &given)) return false;
    if (!given) return true;
    if (!value->IsObject()) return TypeFail(Name(key) + " must be an object.");
    *object = value.As<v8::Object>();
    return true;
  }

  // A string field as Latin-1 or UTF-8 bytes; "" when not given.
  bool String(const char* key, bool latin1, std::string* out) {
    v8::Local<v8::Value> value;
    bool given;
    if (!Field(key, &value, &given)) return false;
    return !given || ToBytes(value, Name(key), latin1, out);
  }

  static bool TypeFail(const std::string& message) {
    Throw(ErrorKind::kType, message);
    return false;
  }

  static bool ToInteger(v8::Local<v8::Value> value, const std::string& name, int64_t* out) {
    if (!value->IsNumber()) return TypeFail(name + " must be a number.");
    const double number = value.As<v8::Number>()->Value();
    // Safe integers only: every one fits int64_t exactly.
    if (!(number >= -9007199254740991.0 && number <= 9007199254740991.0) ||
        number != static_cast<double>(static_cast<int64_t>(number))) {
      Throw(ErrorKind::kRange, name + " must be an integer.");
      return false;
    }
    *out = static_cast<int64_t>(number);
    return true;
  }

  static bool ToBytes(v8::Local<v8::Value> value, const std::string& name, bool latin1,
                      std::string* out) {
    if (!value->IsString()) return TypeFail(name + " must be a string.");
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    v8::Local<v8::String> string = value.As<v8::String>();
    const int flags = v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8;
    try {
      if (latin1) {
        if (!string->ContainsOnlyOneByte()) {
          Throw(ErrorKind::kValue, name + " must hold only Latin-1 characters.");
          return false;
        }
        out->assign(static_cast<size_t>(string->Length()), '\0');
        string->WriteOneByte(isolate, reinterpret_cast<uint8_t*>(&(*out)[0]), 0, string->Length(),
                             flags);
      } else {
        out->assign(static_cast<size_t>(string->Utf8Length(isolate)), '\0');
        string->WriteUtf8(isolate, &(*out)[0], static_cast<int>(out->size()), nullptr, flags);
      }
    } catch (...) {
      Throw(ErrorKind::kEncode, kCopyFailed);
      return false;
    }
    return true;
  }

  static bool ToBytes(v8::Local<v8::Value> value, const std::string& name,
                      std::vector<uint8_t>* out) {
    if (!value->IsArrayBufferView()) {
      return TypeFail(name + " must be a Buffer or another ArrayBufferView.");
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(node::Buffer::Data(value));
    const size_t length = node::Buffer::Length(value);
    try {
      out->assign(data, data + length);
    } catch (...) {
      Throw(ErrorKind::kEncode, kCopyFailed);
      return false;
    }
    return true;
  }

  // A number (count 1) or an array of three numbers (count 3).
  static bool ToColour(v8::Local<v8::Value> value, const std::string& name, EncodeColour* out) {
    if (value->IsNumber()) {
      out->count = 1;
      return ToInteger(value, name, &out->value[0]);
    }
    if (!value->IsArray()) return TypeFail(name + " must be a number or an array [r, g, b].");
    v8::Local<v8::Array> array = value.As<v8::Array>();
    if (array->Length() != 3) {
      Throw(ErrorKind::kValue, name + " must be an array of three numbers [r, g, b].");
      return false;
    }
    out->count = 3;
    for (uint32_t i = 0; i < 3; ++i) {
      v8::Local<v8::Value> element;
      if (!Nan::Get(array, i).ToLocal(&element)) return false;
      if (!ToInteger(element, name + "[" + std::to_string(i) + "]", &out->value[i])) return false;
    }
    return true;
  }

 private:
  v8::Local<v8::Object> object_;
  std::string path_;
};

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
    if (!OptionReader::ToColour(field, "options.transparency", &*o.transparentColour)) {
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
    if (!OptionReader::ToColour(field, "options.background", &*o.background)) return false;
  }
  return ReadPlacement(options, "density", &o.density) &&
         ReadPlacement(options, "offset", &o.offset) && ReadTime(options, &o.time) &&
         ReadText(options, &o.text) && ReadColourChunks(options, &o);
}

// The core's checks, raised as the caller's error; false when refused.
bool CheckOrThrow(const EncodeOptions& options, const uint8_t* data, size_t length) {
  EncodeFault fault;
  const char* bad = CheckEncodeOptions(options, data, length, &fault);
  if (bad == nullptr) return true;
  Throw(KindOf(fault), bad);
  return false;
}

class EncodeImageWorker : public Nan::AsyncWorker {
 public:
  // `data` points into `store` (or into `copy` when the input's buffer is
  // resizable); either keeps the bytes alive for the worker's life.
  EncodeImageWorker(Nan::Callback* callback, ModuleState* state, v8::Local<v8::Object> input,
                    std::shared_ptr<v8::BackingStore> store, std::vector<uint8_t> copy,
                    const uint8_t* data, size_t length, EncodeOptions options)
      : Nan::AsyncWorker(callback),
        data(data),
        length(length),
        options(std::move(options)),
        moduleState(state),
        backingStore(std::move(store)),
        dataCopy(std::move(copy)) {
    inputBuffer.Reset(input);
  }

  ~EncodeImageWorker() override {
    inputBuffer.Reset();
    moduleState->JobDone();
  }

  // Pool thread: no engine calls.
  void Execute() override {
    try {
      result = EncodeImage(data, length, options);
    } catch (const EncodeError& error) {
      fault = error.fault;
      SetErrorMessage(error.message());
    }
  }

  void WorkComplete() override {
    // While the environment is torn down script can no longer run: the
    // completion only frees (the destructor does that).
    if (moduleState->closing() || v8::Isolate::GetCurrent()->IsExecutionTerminating()) return;
    Nan::AsyncWorker::WorkComplete();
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
    if (!Nan::CopyBuffer(reinterpret_cast<const char*>(result.data()),
                         static_cast<uint32_t>(result.size()))
             .ToLocal(&buffer)) {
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
  const uint8_t* data;
  size_t length;
  EncodeOptions options;
  PngBytes result;
  EncodeFault fault = EncodeFault::kEncode;
  Nan::Persistent<v8::Object> inputBuffer;

  // What keeps the data alive; see EncodeImageAsync.
  ModuleState* moduleState;
  std::shared_ptr<v8::BackingStore> backingStore;
  std::vector<uint8_t> dataCopy;
};

// An async encode with the parallel engine: one pool job writes the head
// and plans the strips, one pool job per strip compresses it, and a last
// pool job joins them into the file. Every job is a uv_work_t counted in
// ModuleState, so a worker's teardown waits for each; the baton lives until
// the last of them has completed, and once the environment is closing no
// further job is queued and no script is called.
class FastEncodeBaton {
 public:
  FastEncodeBaton(v8::Local<v8::Function> callback, ModuleState* state, v8::Local<v8::Object> input,
                  std::shared_ptr<v8::BackingStore> store, std::vector<uint8_t> copy,
                  const uint8_t* data, size_t length, EncodeOptions options)
      : callback_(callback),
        resource_("pngmill:encodeImage"),
        state_(state),
        store_(std::move(store)),
        copy_(std::move(copy)),
        data_(data),
        length_(length),
        options_(std::move(options)) {
    input_.Reset(input);
  }
  ~FastEncodeBaton() { input_.Reset(); }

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
          StartFastEncode(baton->data_, baton->length_, baton->options_, &baton->job_);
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
    if (!Nan::CopyBuffer(reinterpret_cast<const char*>(file_.data()),
                         static_cast<uint32_t>(file_.size()))
             .ToLocal(&buffer)) {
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
  Nan::Persistent<v8::Object> input_;
  std::shared_ptr<v8::BackingStore> store_;
  std::vector<uint8_t> copy_;
  const uint8_t* data_;
  size_t length_;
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
  if (!Nan::CopyBuffer(reinterpret_cast<const char*>(png.data()), static_cast<uint32_t>(png.size()))
           .ToLocal(&buffer)) {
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
  v8::Local<v8::ArrayBufferView> view = info[0].As<v8::ArrayBufferView>();
  size_t length = view->ByteLength();
  // The pool thread reads the data while script runs on. Holding the backing
  // store keeps the memory alive even when script transfers or detaches the
  // ArrayBuffer meanwhile. A resizable buffer may shrink under the job
  // instead, so its bytes are copied once.
  std::shared_ptr<v8::BackingStore> store = view->Buffer()->GetBackingStore();
  std::vector<uint8_t> copy;
  const uint8_t* data = static_cast<const uint8_t*>(store->Data());
  if (data != nullptr) data += view->ByteOffset();
  if (data == nullptr) length = 0;
#if V8_MAJOR_VERSION >= 11
  if (store->IsResizableByUserJavaScript()) {
    try {
      copy.assign(data, data + length);
    } catch (...) {
      return Throw(ErrorKind::kEncode, kCopyFailed);
    }
    data = copy.data();  // a vector's move keeps its storage
    store.reset();
  }
#endif
  // Refusals are thrown here, before anything is queued; the job checks
  // again, as script may change the data meanwhile.
  if (!CheckOrThrow(options, data, length)) return;

  ModuleState* state = ModuleState::ForIsolate(info.GetIsolate());
  if (UsesFastEngine(options)) {
    FastEncodeBaton* baton;
    try {
      baton = new FastEncodeBaton(info[2].As<v8::Function>(), state, view, std::move(store),
                                  std::move(copy), data, length, std::move(options));
    } catch (...) {
      return Throw(ErrorKind::kEncode, kCopyFailed);
    }
    if (!baton->Start()) {
      delete baton;
      return Throw(ErrorKind::kEncode, kPngEncodeFailed);
    }
    return;
  }
  auto* worker =
      new EncodeImageWorker(new Nan::Callback(info[2].As<v8::Function>()), state, view,
                            std::move(store), std::move(copy), data, length, std::move(options));
  state->JobQueued();
  Nan::AsyncQueueWorker(worker);
}

}  // namespace pngmill
