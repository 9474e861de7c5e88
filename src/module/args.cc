#include "module/args.h"

namespace pngmill {

namespace {
// Messages for a non-buffer argument, by position.
const char* const kNotABuffer[] = {
    "Argument 0 must be a Buffer or another ArrayBufferView.",
    "Argument 1 must be a Buffer or another ArrayBufferView.",
};
const char kNotABufferOther[] = "Argument must be a Buffer or another ArrayBufferView.";
}  // namespace

Args::~Args() {
  // An error raised by the handler itself (caught by tryCatch_ like any other)
  // wins over a conversion's exception.
  if (!tryCatch_.HasCaught() && !pending_.IsEmpty()) {
    v8::Isolate::GetCurrent()->ThrowException(pending_);
  }
  if (tryCatch_.HasCaught()) tryCatch_.ReThrow();
}

void Args::KeepPendingException() {
  if (!tryCatch_.HasCaught() || !tryCatch_.CanContinue()) return;
  pending_ = tryCatch_.Exception();
  tryCatch_.Reset();
}

uint32_t Args::ToUint32(v8::Local<v8::Value> value, uint32_t fallback) {
  Nan::Maybe<uint32_t> converted = Nan::To<uint32_t>(value);
  if (converted.IsJust()) return converted.FromJust();
  KeepPendingException();
  return fallback;
}

bool Args::Bool(int index) const { return Nan::To<bool>(info_[index]).FromJust(); }

bool Args::Buffer(int index, ByteView* out) {
  v8::Local<v8::Value> value = info_[index];
  if (!value->IsArrayBufferView()) {
    Nan::ThrowTypeError(index >= 0 && index < 2 ? kNotABuffer[index] : kNotABufferOther);
    return false;
  }
  out->data = reinterpret_cast<uint8_t*>(node::Buffer::Data(value));
  out->length = node::Buffer::Length(value);
  return true;
}

}  // namespace pngmill
