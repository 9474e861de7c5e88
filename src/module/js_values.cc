/*
 * Carries values between JavaScript and the native code: it builds properties, Buffers and coded
 * errors on the way out, and checks options and input bytes on the way in. Option readers fetch a
 * property through Field, then hand it to a converter that checks its type and writes the result.
 * When one of them returns false, a JavaScript exception is pending, so the caller should return
 * without further engine work. PinInput also returns false on failure, but throws nothing itself.
 * ModuleWorker ties a background job to the module state and to the Buffer it reads.
 */
#include "module/js_values.h"

#include <utility>

namespace pngmill {

namespace {
const char kCopyFailed[] = "Out of memory copying the data.";
}  // namespace

v8::Local<v8::String> Key(const char* name) {
  // Made afresh before the environment's state exists and after its
  // teardown.
  ModuleState* state = ModuleState::Current();
  return state != nullptr ? state->Name(name) : Nan::New(name).ToLocalChecked();
}

v8::Local<v8::String> Key(K key) {
  return ModuleState::ForIsolate(v8::Isolate::GetCurrent())->Key(key);
}

// Defines an own data property, so no setter on the object or its prototypes runs.
// FromMaybe(false) discards a failed definition, where FromJust would abort the process.
void Put(v8::Local<v8::Object> object, const char* key, v8::Local<v8::Value> value) {
  object->CreateDataProperty(Nan::GetCurrentContext(), Key(key), value).FromMaybe(false);
}

void Put(v8::Local<v8::Object> object, K key, v8::Local<v8::Value> value) {
  object->CreateDataProperty(Nan::GetCurrentContext(), Key(key), value).FromMaybe(false);
}

void PutIndex(v8::Local<v8::Array> array, uint32_t index, v8::Local<v8::Value> value) {
  array->CreateDataProperty(Nan::GetCurrentContext(), index, value).FromMaybe(false);
}

v8::Local<v8::Value> Number(double value) { return Nan::New<v8::Number>(value); }

// Copies the bytes, so the caller keeps its own block. A failed copy gives null rather than an
// empty handle, which lets the result go straight to Put. The length must fit 32 bits, since the
// cast drops anything above.
v8::Local<v8::Value> Bytes(const uint8_t* data, size_t length) {
  v8::Local<v8::Object> buffer;
  if (!Nan::CopyBuffer(reinterpret_cast<const char*>(length > 0 ? data : nullptr),
                       static_cast<uint32_t>(length))
           .ToLocal(&buffer)) {
    return Nan::Null();
  }
  return buffer;
}

v8::MaybeLocal<v8::Object> CopyToBuffer(const std::vector<uint8_t>& bytes) {
  return Nan::CopyBuffer(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()));
}

// Returns the same error it was given, so calls can be nested in a throw; a value that is not an
// object passes through without a code.
v8::Local<v8::Value> WithCode(v8::Local<v8::Value> error, const char* code) {
  // Defined, not assigned: a setter on Error.prototype is never called.
  if (error->IsObject()) {
    Nan::DefineOwnProperty(error.As<v8::Object>(), Key(K::kCode), Key(code)).FromMaybe(false);
  }
  return error;
}

v8::Local<v8::Value> MakeError(ErrorKind kind, const char* message) {
  switch (kind) {
    case ErrorKind::kType:
      return WithCode(Nan::TypeError(message), "ERR_INVALID_ARG_TYPE");
    case ErrorKind::kRange:
      return WithCode(Nan::RangeError(message), "ERR_OUT_OF_RANGE");
    case ErrorKind::kValue:
      return WithCode(Nan::TypeError(message), "ERR_INVALID_ARG_VALUE");
    // Leaves the switch for the shared return below, which also serves any value without a case.
    case ErrorKind::kEncode:
      break;
  }
  return WithCode(Nan::Error(message), "ERR_PNG_ENCODE");
}

void Throw(ErrorKind kind, const std::string& message) {
  Nan::ThrowError(MakeError(kind, message.c_str()));
}

void ThrowArgError(const char* message) { Nan::ThrowError(MakeError(ErrorKind::kType, message)); }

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

namespace {
// The return value tells whether the read worked, not what it found: a missing property succeeds
// with *out false, while a throwing getter returns false and leaves *out alone.
bool ReadTruthy(v8::Local<v8::Object> object, v8::Local<v8::String> key, bool* out) {
  v8::Local<v8::Value> value;
  if (!Nan::Get(object, key).ToLocal(&value)) return false;
  *out = value->BooleanValue(v8::Isolate::GetCurrent());
  return true;
}
}  // namespace

bool ReadTruthy(v8::Local<v8::Object> object, const char* key, bool* out) {
  return ReadTruthy(object, Key(key), out);
}

bool ReadTruthy(v8::Local<v8::Object> object, K key, bool* out) {
  return ReadTruthy(object, Key(key), out);
}

// The read may run a getter, and so arbitrary JavaScript. Both undefined and null count as not
// given; *given is set only when the read succeeds.
bool OptionReader::Field(const char* key, v8::Local<v8::Value>* value, bool* given) {
  if (!Nan::Get(object_, Key(key)).ToLocal(value)) return false;
  *given = !(*value)->IsUndefined() && !(*value)->IsNull();
  return true;
}

// An option not given leaves *out untouched, so the caller puts the default there beforehand. The
// other readers keep to this too.
bool OptionReader::Integer(const char* key, int64_t* out) {
  v8::Local<v8::Value> value;
  bool given;
  if (!Field(key, &value, &given)) return false;
  return !given || ToInteger(value, Name(key), out);
}

// Lets the caller tell an absent option from any number given, 0 included, provided *out starts
// empty.
bool OptionReader::Integer(const char* key, std::optional<int64_t>* out) {
  v8::Local<v8::Value> value;
  bool given;
  if (!Field(key, &value, &given)) return false;
  if (!given) return true;
  int64_t number;
  if (!ToInteger(value, Name(key), &number)) return false;
  *out = number;
  return true;
}

bool OptionReader::Boolean(const char* key, bool* out) {
  v8::Local<v8::Value> value;
  bool given;
  if (!Field(key, &value, &given)) return false;
  if (!given) return true;
  if (!value->IsBoolean()) return TypeFail(Name(key) + " must be a boolean.");
  *out = value->IsTrue();
  return true;
}

bool OptionReader::Object(const char* key, v8::Local<v8::Object>* object) {
  v8::Local<v8::Value> value;
  bool given;
  if (!Field(key, &value, &given)) return false;
  if (!given) return true;
  if (!value->IsObject()) return TypeFail(Name(key) + " must be an object.");
  *object = value.As<v8::Object>();
  return true;
}

bool OptionReader::String(const char* key, bool latin1, std::string* out) {
  v8::Local<v8::Value> value;
  bool given;
  if (!Field(key, &value, &given)) return false;
  return !given || ToBytes(value, Name(key), latin1, out);
}

bool OptionReader::TypeFail(const std::string& message) {
  Throw(ErrorKind::kType, message);
  return false;
}

// The range is tested before the cast because converting NaN or a huge double to int64_t is
// undefined; the negated test also catches NaN, which fails both comparisons. Then 2.5 casts to 2,
// differs from 2.5 and is refused, while 3.0 passes. 9007199254740992 is already out of range.
bool OptionReader::ToInteger(v8::Local<v8::Value> value, const std::string& name, int64_t* out) {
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

bool OptionReader::ToBytes(v8::Local<v8::Value> value, const std::string& name, bool latin1,
                           std::string* out) {
  if (!value->IsString()) return TypeFail(name + " must be a string.");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::String> string = value.As<v8::String>();
  // The string is sized to exactly the bytes written, leaving no room for a terminator. A lone
  // surrogate is written as U+FFFD, three bytes in UTF-8.
  const int flags = v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8;
  try {
    if (latin1) {
      // Without this test WriteOneByte would keep just the low byte of wider characters. "é"
      // (U+00E9) passes and gives the single byte E9; the UTF-8 branch gives C3 A9.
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

bool OptionReader::ToBytes(v8::Local<v8::Value> value, const std::string& name,
                           std::vector<uint8_t>* out) {
  if (!value->IsArrayBufferView()) {
    return TypeFail(name + " must be a Buffer or another ArrayBufferView.");
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(node::Buffer::Data(value));
  const size_t length = node::Buffer::Length(value);
  try {
    // A copy, so later JavaScript writes to the view do not change what was read.
    out->assign(data, data + length);
  } catch (...) {
    Throw(ErrorKind::kEncode, kCopyFailed);
    return false;
  }
  return true;
}

// The value must already be known to be an ArrayBufferView, as the cast does not check. Ordinarily
// nothing is copied: holding the backing store keeps the bytes alive even if the ArrayBuffer is
// collected, though JavaScript can still write to them.
bool PinInput(v8::Local<v8::Value> value, PinnedInput* out) {
  v8::Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
  out->length = view->ByteLength();
  out->store = view->Buffer()->GetBackingStore();
  out->data = static_cast<const uint8_t*>(out->store->Data());
  // The store covers the whole ArrayBuffer, so a view starting at byte 16 needs its offset added.
  // A null base stays null and gets length 0 below.
  if (out->data != nullptr) out->data += view->ByteOffset();
  if (out->data == nullptr) out->length = 0;
#if V8_MAJOR_VERSION >= 11
  // JavaScript could shrink a resizable buffer while its bytes are being read, so they are copied
  // at their present length and the store is let go. From then on data points into out->copy,
  // which must stay alive and unmodified.
  if (out->store->IsResizableByUserJavaScript()) {
    try {
      out->copy.assign(out->data, out->data + out->length);
    } catch (...) {
      return false;
    }
    out->data = out->copy.data();
    out->store.reset();
  }
#endif
  return true;
}

ModuleWorker::ModuleWorker(Nan::Callback* callback, ModuleState* state, const char* resourceName,
                           v8::Local<v8::Object> input)
    : Nan::AsyncWorker(callback, resourceName), moduleState_(state) {
  // The handle keeps the input Buffer from being collected while the job runs; an empty input
  // means there is nothing to hold.
  if (!input.IsEmpty()) inputBuffer_.Reset(input);
}

// JobDone comes last, and the state is not touched after it. The state is held by plain pointer,
// so it must outlive the worker.
ModuleWorker::~ModuleWorker() {
  inputBuffer_.Reset();
  moduleState_->JobDone();
}

void ModuleWorker::WorkComplete() {
  // Skips the completion callbacks when the environment is closing or execution is being
  // terminated, as no JavaScript should run then. NAN destroys the worker after this call either
  // way, so JobDone is still reached.
  if (moduleState_->closing() || v8::Isolate::GetCurrent()->IsExecutionTerminating()) return;
  Nan::AsyncWorker::WorkComplete();
}

}  // namespace pngmill
