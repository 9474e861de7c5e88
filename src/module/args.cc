#include "module/args.h"

#include <cmath>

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

// ToNumber, then ToUint32's arithmetic done here: the engine's own unsigned
// conversion of a non-Number clamps a small negative integer ("-1", [-1]) to 0
// where ToUint32 wraps it to 4294967295.
uint32_t Args::ToUint32(v8::Local<v8::Value> value, uint32_t fallback) {
  Nan::Maybe<double> converted = Nan::To<double>(value);
  if (converted.IsNothing()) {
    KeepPendingException();
    return fallback;
  }
  const double number = converted.FromJust();
  if (!std::isfinite(number)) return 0;
  // fmod is exact, and so is the sum: both stay integers below 2^32.
  constexpr double kTwoTo32 = 4294967296.0;
  double wrapped = std::fmod(std::trunc(number), kTwoTo32);
  if (wrapped < 0) wrapped += kTwoTo32;
  return static_cast<uint32_t>(wrapped);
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
