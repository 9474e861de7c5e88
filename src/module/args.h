// Argument reading shared by every native handler.
//
// Handlers read their arguments by position; a missing one reads as
// undefined. Unsigned integers go through JavaScript's ToUint32: ToNumber,
// then NaN and the infinities give 0, fractions are cut toward zero, and the
// rest wraps modulo 2^32 (-1 and "-1" give 4294967295). When a conversion
// itself throws (a Symbol, a BigInt, an object whose valueOf throws), the
// handler goes on with the default written beside the read, and the caller
// receives that exception once the handler returns, unless the handler raises
// an error of its own, which then replaces it.
//
// An Args captures engine exceptions in a TryCatch for the whole call, so no
// engine function is ever called with an exception pending, and re-throws the
// one the caller must see when it goes out of scope. Declare it first in a
// handler, before any other engine call.
#ifndef PNGMILL_MODULE_ARGS_H_
#define PNGMILL_MODULE_ARGS_H_

#include <nan.h>

#include <cstddef>
#include <cstdint>

namespace pngmill {

// The bytes of a Buffer or other ArrayBufferView argument.
struct ByteView {
  uint8_t* data = nullptr;
  size_t length = 0;
};

class Args {
 public:
  explicit Args(const Nan::FunctionCallbackInfo<v8::Value>& info) : info_(info) {}
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // ToUint32 of argument `index`; `fallback` when the conversion throws.
  uint32_t Uint32(int index, uint32_t fallback) { return ToUint32(info_[index], fallback); }
  // ToUint32 of any value (an array element, say), under the same rule.
  uint32_t ToUint32(v8::Local<v8::Value> value, uint32_t fallback);
  // JavaScript truthiness of argument `index`; cannot fail.
  bool Bool(int index) const;
  // The bytes of argument `index`. A value that is not a Buffer or other
  // ArrayBufferView (node::Buffer::Data would abort the process on it) is
  // refused with a TypeError; returns false then.
  bool Buffer(int index, ByteView* out);

  // True when an engine call made during this handler threw and its exception
  // is not one the handler may go on after (e.g. an array element getter).
  bool Threw() const { return tryCatch_.HasCaught(); }

  const Nan::FunctionCallbackInfo<v8::Value>& info() const { return info_; }

 private:
  void KeepPendingException();

  const Nan::FunctionCallbackInfo<v8::Value>& info_;
  Nan::TryCatch tryCatch_;
  // The last conversion exception, handed to the caller at the end.
  v8::Local<v8::Value> pending_;
};

}  // namespace pngmill

#endif  // PNGMILL_MODULE_ARGS_H_
