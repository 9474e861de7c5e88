// Module entry: registers the class and the functions of the addon on the
// export object. Node.js calls the entry once for every context that loads
// the module (the main thread and each worker thread).
#include <nan.h>

#include "apng/handlers.h"
#include "decode/handlers.h"
#include "decode/png_image.h"
#include "encode/encode.h"
#include "module/state.h"
#include "optimize/handlers.h"
#include "pixels/handlers.h"

namespace pngmill {

namespace {

// `attributes` v8::DontEnum: a key for the build's own tests, left out of
// the package's export object, which copies only the enumerable keys.
void SetFunction(v8::Local<v8::Object> target, const char* key, Nan::FunctionCallback handler,
                 v8::PropertyAttribute attributes = v8::None) {
  v8::Local<v8::Function> function =
      Nan::GetFunction(Nan::New<v8::FunctionTemplate>(handler)).ToLocalChecked();
  Nan::DefineOwnProperty(target, Nan::New(key).ToLocalChecked(), function, attributes).FromJust();
}

}  // namespace

NAN_MODULE_INIT(InitModule) {
  Nan::HandleScope scope;
  ModuleState::ForIsolate(v8::Isolate::GetCurrent());
  // The keys in the order callers see them.
  PngImage::Register(target);
  SetFunction(target, "__native_isPng", IsPng);
  SetFunction(target, "__native_encode", Encode);
  SetFunction(target, "__native_resize", Resize);
  SetFunction(target, "__native_copy", Copy);
  SetFunction(target, "__native_fill", Fill);
  SetFunction(target, "__native_encode_async", EncodeAsync);
  SetFunction(target, "__native_decode", Decode);
  SetFunction(target, "__native_decode_async", DecodeAsync);
  SetFunction(target, "__native_encode_image", EncodeImageSync);
  SetFunction(target, "__native_encode_image_async", EncodeImageAsync);
  SetFunction(target, "__native_decode_frames", DecodeFrames);
  SetFunction(target, "__native_decode_frames_async", DecodeFramesAsync);
  SetFunction(target, "__native_encode_animation", EncodeAnimationSync);
  SetFunction(target, "__native_encode_animation_async", EncodeAnimationAsync);
  SetFunction(target, "__native_optimize", Optimize);
  SetFunction(target, "__native_optimize_async", OptimizeAsync);
  SetFunction(target, "__overlappedImages", OverlappedImages, v8::DontEnum);
}

}  // namespace pngmill

NAN_MODULE_WORKER_ENABLED(pngmill, pngmill::InitModule)
