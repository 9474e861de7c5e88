#include "decode/png_image.h"

#include <vector>

#include "decode/png_read.h"
#include "module/args.h"

namespace pngmill {

namespace {

const char kClassName[] = "__native_PngImage";
const char kNoImage[] = "The object holds no decoded __native_PngImage.";
const char kNotRegistered[] = "__native_PngImage is not registered in this context.";
const char kWidthUnreadable[] = "Unable to read width from PNG.";
const char kHeightUnreadable[] = "Unable to read height from PNG.";

static_assert(kMaxPixelBytes <= Nan::imp::kMaxLength,
              "every pixel block DecodePng accepts must fit a Buffer");

// The constructor lives on the context's global object under a private key,
// not in a process-wide handle: a worker thread loading the module must not
// replace the main thread's constructor, and a handle of one isolate is
// useless in another. The newest registration in a context wins.
v8::Local<v8::String> ConstructorKey() {
  return Nan::New("pngmill:__native_PngImage").ToLocalChecked();
}

// The class templates registered in this thread's environment, so that a
// getter can tell a real instance from any other object, also one from an
// earlier registration of the module.
class ClassTemplates : public EnvironmentResource {
 public:
  static ClassTemplates* Current() { return current_; }
  static void Add(v8::Local<v8::FunctionTemplate> tpl) {
    if (current_ == nullptr) {
      current_ = new ClassTemplates();
      if (ModuleState* state = ModuleState::Current()) state->Track(current_);
    }
    current_->templates_.emplace_back(v8::Isolate::GetCurrent(), tpl);
  }

  bool HasInstance(v8::Local<v8::Object> object) const {
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    for (const auto& tpl : templates_) {
      if (tpl.Get(isolate)->HasInstance(object)) return true;
    }
    return false;
  }

  void ReleaseAtTeardown() override {
    if (current_ == this) current_ = nullptr;
    delete this;
  }

 private:
  static PNGMILL_THREAD_LOCAL ClassTemplates* current_;
  std::vector<v8::Global<v8::FunctionTemplate>> templates_;
};

PNGMILL_THREAD_LOCAL ClassTemplates* ClassTemplates::current_ = nullptr;

// The image behind a getter's holder, or nullptr after throwing a TypeError.
// The holder is examined before anything is read from its internal field.
PngImage* HolderImage(const Nan::PropertyCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Object> holder = info.Holder();
  ClassTemplates* templates = ClassTemplates::Current();
  if (holder->InternalFieldCount() < 2 || templates == nullptr || !templates->HasInstance(holder) ||
      Nan::GetInternalFieldPointer(holder, 0) == nullptr) {
    Nan::ThrowTypeError(kNoImage);
    return nullptr;
  }
  return Nan::ObjectWrap::Unwrap<PngImage>(holder);
}

v8::Local<v8::Number> Number(double value) { return Nan::New<v8::Number>(value); }

void SetNumber(v8::Local<v8::Object> object, const char* key, double value) {
  Nan::Set(object, Nan::New(key).ToLocalChecked(), Number(value));
}

NAN_GETTER(GetBitDepth) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Number(png_get_bit_depth(image->readStruct(), image->infoStruct())));
}

NAN_GETTER(GetChannels) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Number(png_get_channels(image->readStruct(), image->infoStruct())));
}

NAN_GETTER(GetColorType) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  png_byte colorType = png_get_color_type(image->readStruct(), image->infoStruct());
  info.GetReturnValue().Set(Nan::New(ColorTypeName(colorType)).ToLocalChecked());
}

NAN_GETTER(GetHeight) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  uint32_t height = png_get_image_height(image->readStruct(), image->infoStruct());
  if (height == 0) Nan::ThrowError(kHeightUnreadable);
  info.GetReturnValue().Set(Number(height));
}

NAN_GETTER(GetWidth) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  uint32_t width = png_get_image_width(image->readStruct(), image->infoStruct());
  if (width == 0) Nan::ThrowError(kWidthUnreadable);
  info.GetReturnValue().Set(Number(width));
}

NAN_GETTER(GetInterlaceType) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  png_byte method = png_get_interlace_type(image->readStruct(), image->infoStruct());
  info.GetReturnValue().Set(Nan::New(InterlaceTypeName(method)).ToLocalChecked());
}

NAN_GETTER(GetRowBytes) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(
      Number(static_cast<double>(png_get_rowbytes(image->readStruct(), image->infoStruct()))));
}

NAN_GETTER(GetOffsetX) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(
      Number(png_get_x_offset_pixels(image->readStruct(), image->infoStruct())));
}

NAN_GETTER(GetOffsetY) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(
      Number(png_get_y_offset_pixels(image->readStruct(), image->infoStruct())));
}

NAN_GETTER(GetPixelsPerMeterX) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(
      Number(png_get_x_pixels_per_meter(image->readStruct(), image->infoStruct())));
}

NAN_GETTER(GetPixelsPerMeterY) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(
      Number(png_get_y_pixels_per_meter(image->readStruct(), image->infoStruct())));
}

NAN_GETTER(GetTime) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  png_timep time = nullptr;
  if (png_get_tIME(image->readStruct(), image->infoStruct(), &time) == 0) return;
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  SetNumber(result, "year", time->year);
  SetNumber(result, "month", time->month);
  SetNumber(result, "day", time->day);
  SetNumber(result, "hour", time->hour);
  SetNumber(result, "minute", time->minute);
  SetNumber(result, "second", time->second);
  info.GetReturnValue().Set(result);
}

NAN_GETTER(GetBackgroundColor) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  png_color_16p background = nullptr;
  if (png_get_bKGD(image->readStruct(), image->infoStruct(), &background) == 0) return;
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  switch (png_get_color_type(image->readStruct(), image->infoStruct())) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      SetNumber(result, "gray", background->gray);
      break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      SetNumber(result, "red", background->red);
      SetNumber(result, "green", background->green);
      SetNumber(result, "blue", background->blue);
      break;
    case PNG_COLOR_TYPE_PALETTE:
      SetNumber(result, "index", background->index);
      break;
    default:
      break;
  }
  info.GetReturnValue().Set(result);
}

NAN_GETTER(GetPalette) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  png_colorp palette = nullptr;
  int count = 0;
  if (png_get_PLTE(image->readStruct(), image->infoStruct(), &palette, &count) == 0) return;
  v8::Local<v8::Array> result = Nan::New<v8::Array>(count);
  for (int i = 0; i < count; i++) {
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    SetNumber(entry, "red", palette[i].red);
    SetNumber(entry, "green", palette[i].green);
    SetNumber(entry, "blue", palette[i].blue);
    Nan::Set(result, static_cast<uint32_t>(i), entry);
  }
  info.GetReturnValue().Set(result);
}

NAN_GETTER(GetGamma) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  double gamma = 0;
  // Follows png_get_gAMA, not the PNG_INFO_gAMA bit, which libpng clears when
  // it finds the colour-space chunks inconsistent.
  if (png_get_gAMA(image->readStruct(), image->infoStruct(), &gamma) == 0) return;
  info.GetReturnValue().Set(Number(gamma));
}

struct Accessor {
  const char* name;
  Nan::GetterCallback getter;
};

// In the order the instance's properties are listed.
const Accessor kAccessors[] = {
    {"bitDepth", GetBitDepth},
    {"channels", GetChannels},
    {"colorType", GetColorType},
    {"height", GetHeight},
    {"width", GetWidth},
    {"interlaceType", GetInterlaceType},
    {"rowBytes", GetRowBytes},
    {"offsetX", GetOffsetX},
    {"offsetY", GetOffsetY},
    {"pixelsPerMeterX", GetPixelsPerMeterX},
    {"pixelsPerMeterY", GetPixelsPerMeterY},
    {"time", GetTime},
    {"backgroundColor", GetBackgroundColor},
    {"palette", GetPalette},
    {"gamma", GetGamma},
};

}  // namespace

PngImage::PngImage(const DecodedPng& decoded, v8::Isolate* isolate)
    : readStruct_(decoded.readStruct),
      infoStruct_(decoded.infoStruct),
      isolate_(isolate),
      reportedBytes_(static_cast<int64_t>(decoded.libpngBytes)) {
  isolate_->AdjustAmountOfExternalAllocatedMemory(reportedBytes_);
}

PngImage::~PngImage() {
  if (ModuleState* state = ModuleState::Current()) state->Untrack(this);
  png_destroy_read_struct(&readStruct_, &infoStruct_, nullptr);
  isolate_->AdjustAmountOfExternalAllocatedMemory(-reportedBytes_);
}

void PngImage::ReleaseAtTeardown() {
  // The instance outlives its environment's collector, which will never run
  // the weak callback; free now. Clearing field 0 keeps anything that still
  // reaches the object from finding a dangling pointer, and deleting the wrap
  // drops the weak handle, so no late callback can free it a second time.
  if (!persistent().IsEmpty()) {
    Nan::HandleScope scope;
    Nan::SetInternalFieldPointer(handle(), 0, nullptr);
  }
  delete this;
}

void PngImage::Register(v8::Local<v8::Object> target) {
  Nan::HandleScope scope;
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  v8::Local<v8::ObjectTemplate> instance = tpl->InstanceTemplate();
  tpl->SetClassName(Nan::New(kClassName).ToLocalChecked());
  instance->SetInternalFieldCount(2);
  for (const Accessor& accessor : kAccessors) {
    Nan::SetAccessor(instance, Nan::New(accessor.name).ToLocalChecked(), accessor.getter);
  }
  v8::Local<v8::Function> constructor = Nan::GetFunction(tpl).ToLocalChecked();
  Nan::SetPrivate(Nan::GetCurrentContext()->Global(), ConstructorKey(), constructor);
  ClassTemplates::Add(tpl);
  Nan::Set(target, Nan::New(kClassName).ToLocalChecked(), constructor);
}

NAN_METHOD(PngImage::New) {
  Args args(info);
  if (!info.IsConstructCall()) {
    v8::Local<v8::Value> constructor;
    if (!Nan::GetPrivate(Nan::GetCurrentContext()->Global(), ConstructorKey())
             .ToLocal(&constructor) ||
        !constructor->IsFunction()) {
      Nan::ThrowTypeError(kNotRegistered);
      return;
    }
    std::vector<v8::Local<v8::Value>> argv(info.Length());
    for (int i = 0; i < info.Length(); i++) argv[i] = info[i];
    v8::Local<v8::Object> instance;
    if (Nan::NewInstance(constructor.As<v8::Function>(), static_cast<int>(argv.size()), argv.data())
            .ToLocal(&instance)) {
      info.GetReturnValue().Set(instance);
    }
    return;
  }

  ByteView input;
  if (!args.Buffer(0, &input)) return;
  DecodedPng decoded;
  if (const char* failure = DecodePng(input.data, input.length, &decoded)) {
    Nan::ThrowTypeError(failure);
    return;
  }
  // Wrapped only now that decoding succeeded: a failed construction leaves
  // nothing native behind.
  auto* image = new PngImage(decoded, info.GetIsolate());
  image->Wrap(info.This());
  if (ModuleState* state = ModuleState::Current()) state->Track(image);

  // DecodePng keeps the block within what a Buffer may hold, which
  // Nan::NewBuffer asserts; the Buffer frees it, also when making it fails.
  v8::Local<v8::Object> data;
  if (!Nan::NewBuffer(reinterpret_cast<char*>(decoded.pixels), static_cast<uint32_t>(decoded.size))
           .ToLocal(&data)) {
    if (!args.Threw()) Nan::ThrowTypeError(kOutOfMemory);
    return;
  }
  Nan::Set(info.This(), Nan::New("data").ToLocalChecked(), data);
  info.GetReturnValue().Set(info.This());
}

}  // namespace pngmill
