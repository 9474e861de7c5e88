// Glue shared by the decode, encode and animation entries: values handed to
// script, errors with their codes, option fields read from plain objects,
// and the plumbing of a job on the libuv thread pool.
//
// Every reader returns false when an exception is pending: a getter threw,
// or the value was refused with the error the reader names.
#ifndef PNGMILL_MODULE_JS_VALUES_H_
#define PNGMILL_MODULE_JS_VALUES_H_

#include <nan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encode/png_write.h"
#include "module/keys.h"
#include "module/state.h"

namespace pngmill {

v8::Local<v8::String> Key(const char* name);
// One of the names every call uses, made once for the environment.
v8::Local<v8::String> Key(K key);

// Own data properties, never the prototype's setters: a plain object whose
// Object.prototype script has given a "width" setter still gets its own.
void Put(v8::Local<v8::Object> object, const char* key, v8::Local<v8::Value> value);
void Put(v8::Local<v8::Object> object, K key, v8::Local<v8::Value> value);
void PutIndex(v8::Local<v8::Array> array, uint32_t index, v8::Local<v8::Value> value);

// A plain object made in one step from named values, in the order added,
// as own data properties (writable, enumerable, configurable), as Put makes
// them. One store at a time moves an object to a new hidden class per
// property and regrows its property array: for the 26 fields of a decode
// result that took about 3 us a call, more than the rest of the glue. Made
// at once, the object keeps its properties in a dictionary, a little slower
// to read, which suits an object that script reads once and drops (the
// public layer builds its image from it). Holds at most `N` values; names
// must differ.
template <size_t N>
class ObjectBuilder {
 public:
  ObjectBuilder()
      : isolate_(v8::Isolate::GetCurrent()), state_(ModuleState::ForIsolate(isolate_)) {}

  // N is sized for the fields its caller adds; a value past it is dropped
  // rather than written outside the arrays.
  void Add(K key, v8::Local<v8::Value> value) {
    if (count_ == N) return;
    names_[count_] = state_->Key(key);
    values_[count_] = value;
    count_++;
  }

  // With Object.prototype of the current context, like an object literal.
  v8::Local<v8::Object> Build() {
    v8::Local<v8::Value> prototype = v8::Object::New(isolate_)->GetPrototype();
    return v8::Object::New(isolate_, prototype, names_, values_, count_);
  }

  // The values alone, as an array in the order added: one allocation, and
  // read by index in script without a lookup by name.
  v8::Local<v8::Array> BuildArray() { return v8::Array::New(isolate_, values_, count_); }

 private:
  v8::Isolate* isolate_;
  ModuleState* state_;
  v8::Local<v8::Name> names_[N];
  v8::Local<v8::Value> values_[N];
  size_t count_ = 0;
};

v8::Local<v8::Value> Number(double value);
// A new Buffer holding a copy of the bytes; null when it cannot be made.
v8::Local<v8::Value> Bytes(const uint8_t* data, size_t length);
// A new Buffer holding a copy of `bytes` (at most kMaxPngSize of them, which
// the callers check); empty when the environment can no longer make objects.
v8::MaybeLocal<v8::Object> CopyToBuffer(const std::vector<uint8_t>& bytes);

// `error` with an own "code" property.
v8::Local<v8::Value> WithCode(v8::Local<v8::Value> error, const char* code);

// The error kinds of the entries, each with its class and code: kType a
// TypeError ERR_INVALID_ARG_TYPE, kRange a RangeError ERR_OUT_OF_RANGE,
// kValue a TypeError ERR_INVALID_ARG_VALUE, kEncode an Error ERR_PNG_ENCODE.
enum class ErrorKind { kType, kRange, kValue, kEncode };

v8::Local<v8::Value> MakeError(ErrorKind kind, const char* message);
void Throw(ErrorKind kind, const std::string& message);
// A TypeError with ERR_INVALID_ARG_TYPE.
void ThrowArgError(const char* message);
ErrorKind KindOf(EncodeFault fault);

// The JavaScript truthiness of `object[key]`.
bool ReadTruthy(v8::Local<v8::Object> object, const char* key, bool* out);
bool ReadTruthy(v8::Local<v8::Object> object, K key, bool* out);

// Reads the fields of one options object (or a nested one); `path` names it
// in messages ("options", "options.time", "frames[2]", ...).
class OptionReader {
 public:
  OptionReader(v8::Local<v8::Object> object, std::string path)
      : object_(object), path_(std::move(path)) {}

  // The field's value; *given false for undefined and null.
  bool Field(const char* key, v8::Local<v8::Value>* value, bool* given);

  std::string Name(const char* key) const { return path_ + "." + key; }

  // An integer field; left unchanged when not given.
  bool Integer(const char* key, int64_t* out);
  bool Integer(const char* key, std::optional<int64_t>* out);
  // A boolean field (true or false, nothing else); unchanged when not given.
  bool Boolean(const char* key, bool* out);
  // A nested object; *object empty when not given.
  bool Object(const char* key, v8::Local<v8::Object>* object);
  // A string field as Latin-1 or UTF-8 bytes; "" when not given.
  bool String(const char* key, bool latin1, std::string* out);

  static bool TypeFail(const std::string& message);
  // A safe integer Number.
  static bool ToInteger(v8::Local<v8::Value> value, const std::string& name, int64_t* out);
  static bool ToBytes(v8::Local<v8::Value> value, const std::string& name, bool latin1,
                      std::string* out);
  // A copy of a Buffer's or other ArrayBufferView's bytes.
  static bool ToBytes(v8::Local<v8::Value> value, const std::string& name,
                      std::vector<uint8_t>* out);

 private:
  v8::Local<v8::Object> object_;
  std::string path_;
};

// The input's memory for a pool job. The pool thread reads the input while
// script runs on: holding the backing store keeps the memory alive even when
// script transfers or detaches the ArrayBuffer meanwhile. A resizable buffer
// may shrink under the job instead, so its bytes are copied once (a vector's
// move keeps its storage, so `data` survives a move of the whole).
struct PinnedInput {
  std::shared_ptr<v8::BackingStore> store;
  std::vector<uint8_t> copy;
  const uint8_t* data = nullptr;
  size_t length = 0;

  // Drops the memory once the job is done with it.
  void Release() {
    store.reset();
    std::vector<uint8_t>().swap(copy);
  }
};

// Pins the view `value` into *out; false, with nothing thrown, when the copy
// of a resizable buffer ran out of memory (each entry raises its own error).
bool PinInput(v8::Local<v8::Value> value, PinnedInput* out);

// A Nan::AsyncWorker counted in its environment's ModuleState, holding the
// input object for its life. Once the environment is being torn down script
// can no longer run: the completion then only frees (the destructor does
// that).
class ModuleWorker : public Nan::AsyncWorker {
 public:
  // `input` may be empty, for a job that copied everything it reads.
  ModuleWorker(Nan::Callback* callback, ModuleState* state, const char* resourceName,
               v8::Local<v8::Object> input = v8::Local<v8::Object>());
  ~ModuleWorker() override;

  void WorkComplete() override;

 private:
  ModuleState* moduleState_;
  Nan::Persistent<v8::Object> inputBuffer_;
};

}  // namespace pngmill

#endif  // PNGMILL_MODULE_JS_VALUES_H_
