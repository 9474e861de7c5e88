// The two encode entries: on the calling thread, and as a job on the libuv
// thread pool (EncodeWorker). Both read the same six arguments and check them
// before anything is done.
#include "encode/encode.h"

#include <memory>
#include <utility>
#include <vector>

#include "encode/png_write.h"
#include "module/args.h"
#include "module/js_values.h"
#include "module/state.h"

namespace pngmill {

namespace {

const char kPixelsTooShort[] =
    "Argument 0 must hold width * height * (hasAlpha ? 4 : 3) bytes of pixels.";
const char kCallbackNotFunction[] = "Argument 6 must be a function.";
const char kCopyFailed[] = "Out of memory copying the pixels.";

struct EncodeArgs {
  uint32_t width;
  uint32_t height;
  bool hasAlpha;
  int32_t compressionLevel;
  int32_t inputFormat;
};

// Arguments 1 to 5. A conversion that throws gives the default beside it (its
// exception reaches the caller when the handler returns). An omitted level
// converts to 0, no compression.
EncodeArgs ReadEncodeArgs(Args& args) {
  EncodeArgs read;
  read.width = args.Uint32(1, /* default */ 0);
  read.height = args.Uint32(2, /* default */ 0);
  read.hasAlpha = args.Bool(3);
  // -1 arrives as 4294967295: zlib's default level once read as signed.
  read.compressionLevel = static_cast<int32_t>(args.Uint32(4, /* default */ 9));
  read.inputFormat = static_cast<int32_t>(args.Uint32(5, /* default */ 0));
  return read;
}

class EncodeWorker : public Nan::AsyncWorker {
 public:
  // `pixels` points into `store` (or into `copy` when the input's buffer is
  // resizable); either keeps the bytes alive for the worker's life.
  EncodeWorker(Nan::Callback* callback, ModuleState* state, v8::Local<v8::Object> input,
               std::shared_ptr<v8::BackingStore> store, std::vector<uint8_t> copy,
               const uint8_t* pixels, const EncodeArgs& values)
      : Nan::AsyncWorker(callback),
        pixels(pixels),
        width(values.width),
        height(values.height),
        hasAlpha(values.hasAlpha),
        compressionLevel(values.compressionLevel),
        inputFormat(values.inputFormat),
        moduleState(state),
        backingStore(std::move(store)),
        pixelCopy(std::move(copy)) {
    inputBuffer.Reset(input);
  }

  ~EncodeWorker() override {
    inputBuffer.Reset();
    moduleState->JobDone();
  }

  // Pool thread: no engine calls.
  void Execute() override {
    try {
      result = EncodePng(pixels, width, height, hasAlpha, compressionLevel, inputFormat);
    } catch (const char* message) {
      SetErrorMessage(message);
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
      SetErrorMessage(kPngTooLarge);
      return HandleErrorCallback();
    }
    v8::Local<v8::Object> buffer;
    // Empty only when the environment can no longer make objects.
    if (!CopyToBuffer(result).ToLocal(&buffer)) {
      return;
    }
    PngBytes().swap(result);
    v8::Local<v8::Value> argv[] = {buffer};
    callback->Call(1, argv, async_resource);
  }

 private:
  const uint8_t* pixels;
  uint32_t width;
  uint32_t height;
  bool hasAlpha;
  int32_t compressionLevel;
  int32_t inputFormat;
  PngBytes result;
  Nan::Persistent<v8::Object> inputBuffer;

  // What keeps the pixel memory alive; see EncodeAsync.
  ModuleState* moduleState;
  std::shared_ptr<v8::BackingStore> backingStore;
  std::vector<uint8_t> pixelCopy;
};

}  // namespace

NAN_METHOD(Encode) {
  Args args(info);
  ByteView pixels;
  if (!args.Buffer(0, &pixels)) return;
  const EncodeArgs values = ReadEncodeArgs(args);
  if (args.Threw()) return;
  // A conversion may have run script that detached the buffer: measure it now.
  args.Buffer(0, &pixels);
  if (!HoldsPixels(pixels.length, values.width, values.height, values.hasAlpha)) {
    return Nan::ThrowTypeError(kPixelsTooShort);
  }
  PngBytes png;
  try {
    png = EncodePng(pixels.data, values.width, values.height, values.hasAlpha,
                    values.compressionLevel, values.inputFormat);
  } catch (const char* message) {
    return Nan::ThrowTypeError(message);
  }
  if (png.size() > kMaxPngSize) return Nan::ThrowTypeError(kPngTooLarge);
  v8::Local<v8::Object> buffer;
  if (!CopyToBuffer(png).ToLocal(&buffer)) {
    return;
  }
  info.GetReturnValue().Set(buffer);
}

NAN_METHOD(EncodeAsync) {
  Args args(info);
  ByteView pixels;
  if (!args.Buffer(0, &pixels)) return;
  const EncodeArgs values = ReadEncodeArgs(args);
  if (args.Threw()) return;
  if (!info[6]->IsFunction()) return Nan::ThrowTypeError(kCallbackNotFunction);

  // Measured after the conversions, which may have run script.
  v8::Local<v8::ArrayBufferView> view = info[0].As<v8::ArrayBufferView>();
  const size_t length = view->ByteLength();
  if (!HoldsPixels(length, values.width, values.height, values.hasAlpha)) {
    return Nan::ThrowTypeError(kPixelsTooShort);
  }
  // The pool thread reads the pixels while script runs on. Holding the
  // backing store keeps the memory alive even when script transfers or
  // detaches the ArrayBuffer meanwhile (detaching only drops the buffer's own
  // reference). A resizable buffer may shrink under the job instead, so its
  // bytes are copied once.
  std::shared_ptr<v8::BackingStore> store = view->Buffer()->GetBackingStore();
  std::vector<uint8_t> copy;
  const uint8_t* data = static_cast<const uint8_t*>(store->Data());
  if (data != nullptr) data += view->ByteOffset();
#if V8_MAJOR_VERSION >= 11
  if (store->IsResizableByUserJavaScript()) {
    const size_t needed =
        static_cast<size_t>(values.width) * values.height * (values.hasAlpha ? 4 : 3);
    try {
      copy.assign(data, data + needed);
    } catch (...) {
      return Nan::ThrowError(kCopyFailed);
    }
    data = copy.data();  // a vector's move keeps its storage
    store.reset();
  }
#endif

  ModuleState* state = ModuleState::ForIsolate(info.GetIsolate());
  auto* worker = new EncodeWorker(new Nan::Callback(info[6].As<v8::Function>()), state, view,
                                  std::move(store), std::move(copy), data, values);
  state->JobQueued();
  Nan::AsyncQueueWorker(worker);
}

}  // namespace pngmill
