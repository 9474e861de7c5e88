#include "decode/png_image.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "decode/png_read.h"
#include "module/args.h"
#include "module/blocks.h"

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
  info.GetReturnValue().Set(Number(image->header().bitDepth));
}

NAN_GETTER(GetChannels) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Number(image->header().channels));
}

NAN_GETTER(GetColorType) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Nan::New(ColorTypeName(image->header().colorType)).ToLocalChecked());
}

NAN_GETTER(GetHeight) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  uint32_t height = image->header().height;
  if (height == 0) Nan::ThrowError(kHeightUnreadable);
  info.GetReturnValue().Set(Number(height));
}

NAN_GETTER(GetWidth) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  uint32_t width = image->header().width;
  if (width == 0) Nan::ThrowError(kWidthUnreadable);
  info.GetReturnValue().Set(Number(width));
}

NAN_GETTER(GetInterlaceType) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(
      Nan::New(InterlaceTypeName(image->header().interlaceType)).ToLocalChecked());
}

NAN_GETTER(GetRowBytes) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Number(static_cast<double>(image->header().rowBytes)));
}

NAN_GETTER(GetOffsetX) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Number(image->header().offsetX));
}

NAN_GETTER(GetOffsetY) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Number(image->header().offsetY));
}

NAN_GETTER(GetPixelsPerMeterX) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Number(image->header().pixelsPerMeterX));
}

NAN_GETTER(GetPixelsPerMeterY) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  info.GetReturnValue().Set(Number(image->header().pixelsPerMeterY));
}

// The objects below are made afresh on every read, as they always were.
NAN_GETTER(GetTime) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  const ImageHeader& header = image->header();
  if (!header.hasTime) return;
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  SetNumber(result, "year", header.time.year);
  SetNumber(result, "month", header.time.month);
  SetNumber(result, "day", header.time.day);
  SetNumber(result, "hour", header.time.hour);
  SetNumber(result, "minute", header.time.minute);
  SetNumber(result, "second", header.time.second);
  info.GetReturnValue().Set(result);
}

NAN_GETTER(GetBackgroundColor) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  const ImageHeader& header = image->header();
  if (!header.hasBackground) return;
  const png_color_16& background = header.background;
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  switch (header.colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      SetNumber(result, "gray", background.gray);
      break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      SetNumber(result, "red", background.red);
      SetNumber(result, "green", background.green);
      SetNumber(result, "blue", background.blue);
      break;
    case PNG_COLOR_TYPE_PALETTE:
      SetNumber(result, "index", background.index);
      break;
    default:
      break;
  }
  info.GetReturnValue().Set(result);
}

NAN_GETTER(GetPalette) {
  PngImage* image = HolderImage(info);
  if (image == nullptr) return;
  const ImageHeader& header = image->header();
  if (!header.hasPalette) return;
  const png_color* palette = image->palette();
  const int count = header.paletteEntries;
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
  if (!image->header().hasGamma) return;
  info.GetReturnValue().Set(Number(image->header().gamma));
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

// What the getters read, from the structures at the end of a decode, by
// the single-field getters they always used: none can raise a libpng error,
// and no setjmp is armed here. The palette goes into `palette`; false when
// there is no memory for it.
bool CaptureHeader(png_structp png, png_infop info, ImageHeader* header,
                   std::unique_ptr<png_color[]>* palette) {
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->rowBytes = png_get_rowbytes(png, info);
  header->bitDepth = png_get_bit_depth(png, info);
  header->channels = png_get_channels(png, info);
  header->colorType = png_get_color_type(png, info);
  header->interlaceType = png_get_interlace_type(png, info);
  header->offsetX = png_get_x_offset_pixels(png, info);
  header->offsetY = png_get_y_offset_pixels(png, info);
  header->pixelsPerMeterX = png_get_x_pixels_per_meter(png, info);
  header->pixelsPerMeterY = png_get_y_pixels_per_meter(png, info);
  png_timep time = nullptr;
  header->hasTime = png_get_tIME(png, info, &time) != 0;
  if (header->hasTime) header->time = *time;
  png_color_16p background = nullptr;
  header->hasBackground = png_get_bKGD(png, info, &background) != 0;
  if (header->hasBackground) header->background = *background;
  // png_get_gAMA, not the PNG_INFO_gAMA bit, which libpng clears when it
  // finds the colour-space chunks inconsistent.
  header->hasGamma = png_get_gAMA(png, info, &header->gamma) != 0;
  png_colorp entries = nullptr;
  int count = 0;
  header->hasPalette = png_get_PLTE(png, info, &entries, &count) != 0;
  if (header->hasPalette && count > 0) {
    // libpng keeps at most 256 entries.
    palette->reset(new (std::nothrow) png_color[count]);
    if (*palette == nullptr) return false;
    std::memcpy(palette->get(), entries, sizeof(png_color) * count);
    header->paletteEntries = static_cast<uint16_t>(count);
  }
  return true;
}

// Plain malloc, like the engine's blocks (see AllocatePixels there): huge
// pages advised on the largest blocks made the libpng path's 4000x3000 RGBA
// decode slower at the median and the 90th percentile alike.
void* AllocateBlock(size_t size) { return std::malloc(size); }

}  // namespace

PixelBlock::~PixelBlock() {
  if (!external_) std::free(data_);
}

void PixelBlock::UseTarget(uint8_t* data, size_t size) {
  if (!external_) std::free(data_);
  data_ = data;
  size_ = size;
  external_ = true;
}

uint8_t* PixelBlock::Allocate(void* self, size_t size) {
  auto* block = static_cast<PixelBlock*>(self);
  if (block->external_) return size <= block->size_ ? block->data_ : nullptr;
  std::free(block->data_);  // DecodePng asks once; a second call would replace the first
  block->data_ = static_cast<uint8_t*>(AllocateBlock(size));
  block->size_ = block->data_ != nullptr ? size : 0;
  return block->data_;
}

void PixelBlock::Adopt(uint8_t* data, size_t size) {
  if (external_) {
    // The caller's memory stays where it is; a block of the engine's own is
    // never made for it.
    std::free(data);
    return;
  }
  std::free(data_);
  data_ = data;
  size_ = data != nullptr ? size : 0;
}

v8::MaybeLocal<v8::Object> PixelBlock::ToBuffer() {
  if (data_ == nullptr || external_) return {};
  uint8_t* data = data_;
  const size_t size = size_;
  data_ = nullptr;
  size_ = 0;
  // DecodePng keeps the block within what a Buffer may hold; the Buffer
  // frees it, also when making it fails.
  return AdoptBlock(data, size);
}

PngImage::PngImage(const ImageHeader& header, std::unique_ptr<png_color[]> palette,
                   v8::Isolate* isolate)
    : header_(header),
      palette_(std::move(palette)),
      isolate_(isolate),
      reportedBytes_(
          static_cast<int64_t>(sizeof(PngImage) + sizeof(png_color) * header.paletteEntries)) {
  isolate_->AdjustAmountOfExternalAllocatedMemory(reportedBytes_);
}

PngImage::~PngImage() {
  if (ModuleState* state = ModuleState::Current()) state->Untrack(this);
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
  PixelBlock block;
  PixelDestination destination = block.Destination();
  DecodedPng decoded;
  if (const char* failure =
          DecodePng(input.data, input.length, DecodeOptions{}, &decoded, nullptr, &destination)) {
    Nan::ThrowTypeError(failure);
    return;
  }
  ImageHeader header;
  std::unique_ptr<png_color[]> palette;
  const bool captured = CaptureHeader(decoded.readStruct, decoded.infoStruct, &header, &palette);
  // Nothing reads libpng's structures from here on.
  FreeDecodedPng(&decoded);
  if (!captured) {
    Nan::ThrowTypeError(kOutOfMemory);
    return;
  }
  v8::Local<v8::Object> data;
  if (!block.ToBuffer().ToLocal(&data)) {
    if (!args.Threw()) Nan::ThrowTypeError(kOutOfMemory);
    return;
  }
  // Wrapped only now that everything succeeded: a failed construction
  // leaves nothing native behind.
  auto* image = new PngImage(header, std::move(palette), info.GetIsolate());
  image->Wrap(info.This());
  if (ModuleState* state = ModuleState::Current()) state->Track(image);
  Nan::Set(info.This(), Nan::New("data").ToLocalChecked(), data);
  info.GetReturnValue().Set(info.This());
}

}  // namespace pngmill
