// __native_decode and __native_decode_async: DecodePng with options, on the
// calling thread or as a job on the libuv thread pool (DecodeWorker). Both
// read the same arguments and build the same plain result object; the
// libpng structures are gone before the result is made, so nothing native
// outlives the call but the pixel block (a PixelBlock, filled on whichever
// thread decodes), which the data Buffer owns.
//
// options.engine picks the decoder: 0 (the default) libpng through
// DecodePng, 1 the module's own engine (decode/engine/fast_read.h), whose
// result is put in DecodePng's form so that both give the same object and
// the same errors.
//
// options.packed gives the result as an array of its values, in the order of
// the object's keys: one allocation, where an object of that many named
// values is a dictionary that script reads by hashing each name. The options
// may also come as one integer of flags (DecodeFlags), which spares their
// lookups by name: a small image decodes in microseconds.
#include <nan.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "apng/apng.h"
#include "decode/chunk_walk.h"
#include "decode/engine/fast_read.h"
#include "decode/handlers.h"
#include "decode/kept_chunks.h"
#include "decode/png_image.h"
#include "decode/png_read.h"
#include "encode/cpus.h"
#include "module/js_values.h"
#include "module/state.h"

namespace pngmill {

namespace {

const char kInputNotView[] = "The \"input\" argument must be a Buffer or another ArrayBufferView.";
const char kOptionsNotObject[] =
    "The \"options\" argument must be an object, an integer of flags or undefined.";
const char kBadFlags[] =
    "The \"options\" flags must be an integer from 0 to 31 with a format of 0, 1 or 2.";

// The options as an integer: the format in the two low bits, then one bit
// each for engine 1, headerOnly and packed.
enum DecodeFlags : int32_t {
  kFormatMask = 3,
  kOwnEngineFlag = 4,
  kHeaderOnlyFlag = 8,
  kPackedFlag = 16,
  kAllFlags = 31,
};
const char kBadFormat[] =
    "The \"options.format\" property must be 0 (raw), 1 (rgba8), 2 (rgba16) or undefined.";
const char kBadEngine[] =
    "The \"options.engine\" property must be 0 (libpng), 1 (pngmill's engine) or undefined.";
const char kCallbackNotFunction[] = "The \"callback\" argument must be a function.";
const char kCopyFailed[] = "out of memory copying the input";

static_assert(kMaxPixelBytes <= Nan::imp::kMaxLength,
              "every pixel block DecodePng accepts must fit a Buffer");

const char* CodeOf(DecodeFailure failure) {
  switch (failure) {
    case DecodeFailure::kSignature:
      return "ERR_PNG_SIGNATURE";
    case DecodeFailure::kTooLarge:
      return "ERR_PNG_TOO_LARGE";
    case DecodeFailure::kMemory:
      return "ERR_PNG_MEMORY";
    case DecodeFailure::kCorrupt:
    case DecodeFailure::kNone:
      break;
  }
  return "ERR_PNG_CORRUPT";
}

// The reason a decode failed: libpng's own text where it gave one (for a file
// over its size limits the warning that named the limit, not the "Invalid
// IHDR data" that follows), else the module's.
const char* ReasonOf(const char* failure, const DecodeDetails& details) {
  switch (details.failure) {
    case DecodeFailure::kSignature:
      return kNotAPngFile;
    case DecodeFailure::kTooLarge:
      return details.sizeLimit[0] != '\0' ? details.sizeLimit : kPixelsTooLarge;
    case DecodeFailure::kCorrupt:
      return details.error[0] != '\0' ? details.error : kLibpngFailedSilently;
    case DecodeFailure::kMemory:
      return failure == kOutOfMemory ? kPixelsOutOfMemory : kLibpngSetupFailed;
    case DecodeFailure::kNone:
      break;
  }
  return kLibpngFailedSilently;
}

v8::Local<v8::Value> DecodeError(const char* failure, const DecodeDetails& details) {
  return WithCode(Nan::Error(ReasonOf(failure, details)), CodeOf(details.failure));
}

// The two decoders.
enum class Engine : uint8_t { kLibpng = 0, kOwn = 1 };

struct ReadOptions {
  DecodeOptions decode;
  Engine engine = Engine::kLibpng;
  bool packed = false;
  bool ok = false;  // false: an exception is pending
};

// options.format, options.headerOnly and options.engine; a getter's exception
// stays pending and the call stops.
ReadOptions ReadDecodeOptions(v8::Local<v8::Value> value) {
  ReadOptions read;
  // The new entries always capture libpng's messages and read text.
  read.decode.captureMessages = true;
  read.decode.readText = true;
  if (value->IsUndefined()) {
    read.ok = true;
    return read;
  }
  if (value->IsInt32()) {
    const int32_t flags = value.As<v8::Int32>()->Value();
    if (flags < 0 || flags > kAllFlags || (flags & kFormatMask) > 2) {
      ThrowArgError(kBadFlags);
      return read;
    }
    read.decode.format = static_cast<PixelFormat>(flags & kFormatMask);
    read.engine = (flags & kOwnEngineFlag) != 0 ? Engine::kOwn : Engine::kLibpng;
    read.decode.headerOnly = (flags & kHeaderOnlyFlag) != 0;
    read.packed = (flags & kPackedFlag) != 0;
    read.ok = true;
    return read;
  }
  if (!value->IsObject()) {
    ThrowArgError(kOptionsNotObject);
    return read;
  }
  v8::Local<v8::Object> options = value.As<v8::Object>();
  v8::Local<v8::Value> format;
  if (!Nan::Get(options, Key(K::kFormat)).ToLocal(&format)) return read;
  if (!format->IsUndefined()) {
    double number = format->IsNumber() ? format.As<v8::Number>()->Value() : -1;
    if (number == 0) {
      read.decode.format = PixelFormat::kRaw;
    } else if (number == 1) {
      read.decode.format = PixelFormat::kRgba8;
    } else if (number == 2) {
      read.decode.format = PixelFormat::kRgba16;
    } else {
      ThrowArgError(kBadFormat);
      return read;
    }
  }
  if (!ReadTruthy(options, K::kHeaderOnly, &read.decode.headerOnly)) return read;
  if (!ReadTruthy(options, K::kPacked, &read.packed)) return read;
  v8::Local<v8::Value> engine;
  if (!Nan::Get(options, Key(K::kEngine)).ToLocal(&engine)) return read;
  if (!engine->IsUndefined()) {
    double number = engine->IsNumber() ? engine.As<v8::Number>()->Value() : -1;
    if (number == 0) {
      read.engine = Engine::kLibpng;
    } else if (number == 1) {
      read.engine = Engine::kOwn;
    } else {
      ThrowArgError(kBadEngine);
      return read;
    }
  }
  read.ok = true;
  return read;
}

v8::Local<v8::Value> Latin1(const std::string& text) {
  v8::Local<v8::String> string;
  if (!v8::String::NewFromOneByte(v8::Isolate::GetCurrent(),
                                  reinterpret_cast<const uint8_t*>(text.data()),
                                  v8::NewStringType::kNormal, static_cast<int>(text.size()))
           .ToLocal(&string)) {
    return Nan::EmptyString();
  }
  return string;
}

v8::Local<v8::Value> Utf8(const std::string& text) {
  v8::Local<v8::String> string;
  if (!Nan::New(text).ToLocal(&string)) return Nan::EmptyString();
  return string;
}

v8::Local<v8::Value> Triple(uint16_t a, uint16_t b, uint16_t c) {
  v8::Local<v8::Array> array = Nan::New<v8::Array>(3);
  PutIndex(array, 0, Number(a));
  PutIndex(array, 1, Number(b));
  PutIndex(array, 2, Number(c));
  return array;
}

v8::Local<v8::Value> Placement(const ChunkInfo::Pair& pair) {
  v8::Local<v8::Object> object = Nan::New<v8::Object>();
  Put(object, K::kX, Number(static_cast<double>(pair.x)));
  Put(object, K::kY, Number(static_cast<double>(pair.y)));
  Put(object, K::kUnit, Number(pair.unit));
  return object;
}

// A tRNS or bKGD colour in the file's form, by its colour type.
v8::Local<v8::Value> FileColor(const png_color_16& color, uint8_t colorType, bool isIndex) {
  if (colorType & PNG_COLOR_MASK_PALETTE) {
    return isIndex ? Number(color.index) : v8::Local<v8::Value>(Nan::Null());
  }
  if (colorType & PNG_COLOR_MASK_COLOR) return Triple(color.red, color.green, color.blue);
  return Number(color.gray);
}

// The result object. Hands the pixel block to its data Buffer.
v8::Local<v8::Object> MakeImage(const DecodedPng* decoded, const DecodeDetails& details,
                                PixelBlock* pixels, bool packed) {
  ObjectBuilder<32> image;
  image.Add(K::kWidth, Number(decoded->width));
  image.Add(K::kHeight, Number(decoded->height));
  image.Add(K::kBitDepth, Number(decoded->bitDepth));
  image.Add(K::kColorType, Number(decoded->colorType));
  image.Add(K::kChannels, Number(decoded->channels));
  image.Add(K::kRowBytes, Number(static_cast<double>(decoded->rowBytes)));
  image.Add(K::kFileBitDepth, Number(decoded->fileBitDepth));
  image.Add(K::kFileColorType, Number(decoded->fileColorType));
  image.Add(K::kInterlaced, Nan::New(decoded->interlaced));

  v8::Local<v8::Value> data = Nan::Null();
  v8::Local<v8::Object> buffer;
  // Null for headerOnly, where there is no block.
  if (decoded->pixels != nullptr && pixels->ToBuffer().ToLocal(&buffer)) data = buffer;
  image.Add(K::kData, data);

  const ChunkInfo& chunks = details.chunks;
  const uint8_t fileType = decoded->fileColorType;
  image.Add(K::kPalette, chunks.palette ? Bytes(chunks.palette->data(), chunks.palette->size())
                                        : v8::Local<v8::Value>(Nan::Null()));
  v8::Local<v8::Value> transparency = Nan::Null();
  if (chunks.paletteAlphas) {
    transparency = Bytes(chunks.paletteAlphas->data(), chunks.paletteAlphas->size());
  } else if (chunks.transparentColor) {
    transparency = FileColor(*chunks.transparentColor, fileType, false);
  }
  image.Add(K::kTransparency, transparency);
  image.Add(K::kGamma, chunks.gamma ? Number(*chunks.gamma) : v8::Local<v8::Value>(Nan::Null()));
  image.Add(K::kSrgb,
            chunks.srgbIntent ? Number(*chunks.srgbIntent) : v8::Local<v8::Value>(Nan::Null()));
  image.Add(K::kBackground, chunks.background ? FileColor(*chunks.background, fileType, true)
                                              : v8::Local<v8::Value>(Nan::Null()));
  image.Add(K::kDensity,
            chunks.density ? Placement(*chunks.density) : v8::Local<v8::Value>(Nan::Null()));
  image.Add(K::kOffset,
            chunks.offset ? Placement(*chunks.offset) : v8::Local<v8::Value>(Nan::Null()));
  v8::Local<v8::Value> time = Nan::Null();
  if (chunks.time) {
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    Put(object, K::kYear, Number(chunks.time->year));
    Put(object, K::kMonth, Number(chunks.time->month));
    Put(object, K::kDay, Number(chunks.time->day));
    Put(object, K::kHour, Number(chunks.time->hour));
    Put(object, K::kMinute, Number(chunks.time->minute));
    Put(object, K::kSecond, Number(chunks.time->second));
    time = object;
  }
  image.Add(K::kTime, time);

  v8::Local<v8::Array> text = Nan::New<v8::Array>(static_cast<int>(details.text.size()));
  for (size_t i = 0; i < details.text.size(); i++) {
    const TextChunk& chunk = details.text[i];
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    Put(entry, K::kKeyword, Latin1(chunk.keyword));
    Put(entry, K::kText, chunk.utf8 ? Utf8(chunk.text) : Latin1(chunk.text));
    Put(entry, K::kLanguage, Latin1(chunk.language));
    Put(entry, K::kTranslatedKeyword, Utf8(chunk.translatedKeyword));
    Put(entry, K::kCompressed, Nan::New(chunk.compressed));
    PutIndex(text, static_cast<uint32_t>(i), entry);
  }
  image.Add(K::kText, text);

  v8::Local<v8::Value> icc = Nan::Null();
  if (chunks.iccName) {
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    Put(object, K::kName, Latin1(*chunks.iccName));
    Put(object, K::kData, Bytes(chunks.iccProfile.data(), chunks.iccProfile.size()));
    icc = object;
  }
  image.Add(K::kIccProfile, icc);

  const size_t kept = details.warnings.size();
  v8::Local<v8::Array> warnings =
      Nan::New<v8::Array>(static_cast<int>(kept + (details.droppedWarnings > 0 ? 1 : 0)));
  for (size_t i = 0; i < kept; i++) {
    PutIndex(warnings, static_cast<uint32_t>(i), Latin1(details.warnings[i]));
  }
  if (details.droppedWarnings > 0) {
    std::string more = std::to_string(details.droppedWarnings) + " more warnings not kept";
    PutIndex(warnings, static_cast<uint32_t>(kept), Latin1(more));
  }
  image.Add(K::kWarnings, warnings);

  // The chunks added with animated PNG, after every earlier key.
  v8::Local<v8::Value> cicp = Nan::Null();
  if (chunks.cicp) {
    v8::Local<v8::Array> values = Nan::New<v8::Array>(4);
    for (uint32_t i = 0; i < 4; i++) PutIndex(values, i, Number((*chunks.cicp)[i]));
    cicp = values;
  }
  image.Add(K::kCicp, cicp);
  v8::Local<v8::Value> mdcv = Nan::Null();
  if (chunks.mdcv) {
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    v8::Local<v8::Array> values = Nan::New<v8::Array>(8);
    for (uint32_t i = 0; i < 8; i++) PutIndex(values, i, Number(chunks.mdcv->chromaticity[i]));
    Put(object, K::kChromaticity, values);
    Put(object, K::kMaxLuminance, Number(chunks.mdcv->maxLuminance));
    Put(object, K::kMinLuminance, Number(chunks.mdcv->minLuminance));
    mdcv = object;
  }
  image.Add(K::kMdcv, mdcv);
  v8::Local<v8::Value> clli = Nan::Null();
  if (chunks.clli) {
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    Put(object, K::kMaxCll, Number(chunks.clli->maxCll));
    Put(object, K::kMaxFall, Number(chunks.clli->maxFall));
    clli = object;
  }
  image.Add(K::kClli, clli);
  image.Add(K::kExif, chunks.exif ? Bytes(chunks.exif->data(), chunks.exif->size())
                                  : v8::Local<v8::Value>(Nan::Null()));
  v8::Local<v8::Value> animation = Nan::Null();
  if (details.animated) {
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    Put(object, K::kFrames, Number(details.animationFrames));
    Put(object, K::kLoops, Number(details.animationLoops));
    animation = object;
  }
  image.Add(K::kAnimation, animation);

  v8::Local<v8::Array> raw = Nan::New<v8::Array>(static_cast<int>(details.rawChunks.size()));
  for (size_t i = 0; i < details.rawChunks.size(); i++) {
    const DecodeDetails::RawChunk& chunk = details.rawChunks[i];
    char type[4] = {static_cast<char>(chunk.name >> 24), static_cast<char>(chunk.name >> 16),
                    static_cast<char>(chunk.name >> 8), static_cast<char>(chunk.name)};
    v8::Local<v8::Object> entry = Nan::New<v8::Object>();
    Put(entry, K::kType, Latin1(std::string(type, 4)));
    Put(entry, K::kData, Bytes(chunk.data, chunk.length));
    Put(entry, K::kPosition, Number(chunk.place));
    Put(entry, K::kRead, Nan::New(chunk.read));
    PutIndex(raw, static_cast<uint32_t>(i), entry);
  }
  image.Add(K::kChunks, raw);
  if (packed) return image.BuildArray();
  return image.Build();
}

// A file with an acTL is walked once more for the animation's rules; an
// animation that breaks them leaves the still image with a warning.
void CheckAnimation(const uint8_t* bytes, size_t length, DecodeDetails* details) {
  const char* reason;
  AnimationScan scan;
  try {
    reason = ScanAnimation(bytes, length, &scan);
  } catch (...) {
    reason = kFramesOutOfMemory;
  }
  if (reason == nullptr) {
    details->animated = true;
    details->animationFrames = scan.numFrames;
    details->animationLoops = scan.numPlays;
    return;
  }
  if (details->warnings.size() >= kMaxWarnings) {
    details->droppedWarnings++;
    return;
  }
  try {
    details->warnings.push_back(std::string("acTL: animation ignored: ") + reason);
  } catch (...) {
    details->droppedWarnings++;
  }
}

png_color_16 Color16Of(const engine::Color16& color) {
  png_color_16 out{};
  out.index = color.index;
  out.red = color.red;
  out.green = color.green;
  out.blue = color.blue;
  out.gray = color.gray;
  return out;
}

// The engine's result in DecodePng's form: the pixels move over, the chunks,
// text and messages are copied, and a failure gets the kind, the libpng
// words and the constant message that DecodePng would have given. May throw
// std::bad_alloc.
const char* EngineDecode(const uint8_t* bytes, size_t length, const DecodeOptions& options,
                         const PixelBlock& pixels, DecodedPng* decoded, DecodeDetails* details) {
  engine::Options engineOptions;
  engineOptions.target = pixels.target();
  engineOptions.targetSize = pixels.targetSize();
  engineOptions.format = static_cast<engine::Format>(options.format);
  engineOptions.readText = options.readText;
  engineOptions.headerOnly = options.headerOnly;
  // As many threads as a synchronous encode runs, counted once: a small
  // image's decode costs microseconds, and only large ones use them.
  static const unsigned threads = std::min(UsableCpus(), 8u);
  engineOptions.threads = threads;
  engine::Decoded result;
  const bool ok = engine::FastDecode(bytes, length, engineOptions, &result);
  details->warnings = std::move(result.report.warnings);
  details->droppedWarnings = result.report.droppedWarnings;
  if (!ok) {
    const char* failure = kDecodeFailed;
    switch (result.report.failure) {
      case engine::Failure::kSignature:
        details->failure = DecodeFailure::kSignature;
        failure = kInvalidPngBuffer;
        break;
      case engine::Failure::kTooLarge:
        details->failure = DecodeFailure::kTooLarge;
        failure = kImageTooLarge;
        if (result.report.error != engine::kEnginePixelsTooLarge) {
          std::snprintf(details->sizeLimit, sizeof details->sizeLimit, "%s",
                        result.report.error.c_str());
        }
        break;
      case engine::Failure::kMemory:
        details->failure = DecodeFailure::kMemory;
        failure = kOutOfMemory;
        break;
      default:
        details->failure = DecodeFailure::kCorrupt;
        std::snprintf(details->error, sizeof details->error, "%s", result.report.error.c_str());
        break;
    }
    return failure;
  }
  decoded->pixels = result.pixels;
  decoded->size = result.size;
  // malloc'd by the engine, unless it is the caller's target.
  decoded->ownsPixels = result.pixels != nullptr && result.pixels != engineOptions.target;
  result.pixels = nullptr;
  decoded->width = result.width;
  decoded->height = result.height;
  decoded->bitDepth = result.bitDepth;
  decoded->colorType = result.colorType;
  decoded->channels = result.channels;
  decoded->rowBytes = result.rowBytes;
  decoded->fileBitDepth = result.file.bitDepth;
  decoded->fileColorType = result.file.colorType;
  decoded->interlaced = result.file.interlace == 1;

  const engine::Chunks& from = result.chunks;
  ChunkInfo& to = details->chunks;
  to.palette = from.palette;
  to.paletteAlphas = from.paletteAlphas;
  if (from.transparentColor) to.transparentColor = Color16Of(*from.transparentColor);
  to.gamma = from.gamma;
  to.srgbIntent = from.srgbIntent;
  if (from.background) to.background = Color16Of(*from.background);
  if (from.density)
    to.density = ChunkInfo::Pair{from.density->x, from.density->y, from.density->unit};
  if (from.offset) to.offset = ChunkInfo::Pair{from.offset->x, from.offset->y, from.offset->unit};
  if (from.time) {
    png_time time{};
    time.year = from.time->year;
    time.month = from.time->month;
    time.day = from.time->day;
    time.hour = from.time->hour;
    time.minute = from.time->minute;
    time.second = from.time->second;
    to.time = time;
  }
  to.iccName = from.iccName;
  to.iccProfile = from.iccProfile;
  details->text = std::move(result.text);
  details->textBytes = result.textBytes;
  return nullptr;
}

// Whether a chunk before the image data is one that only the libpng path
// reports: cICP, mDCV, cLLI, eXIf and acTL, which the module's engine skips.
// Such files are decoded with libpng, so that both paths report the same.
// Only the chunk headers are looked at; a walk that runs off the end stops
// and leaves the verdict on the file to the engine.
bool CarriesLibpngOnlyChunks(const uint8_t* bytes, size_t length) {
  static constexpr uint32_t kNames[] = {ChunkName("cICP"), ChunkName("mDCV"), ChunkName("cLLI"),
                                        ChunkName("eXIf"), ChunkName("acTL")};
  ChunkWalker walker(bytes, length);
  ChunkView chunk;
  while (walker.Next(&chunk)) {
    if (chunk.name == kIdat) return false;
    for (uint32_t name : kNames) {
      if (chunk.name == name) return true;
    }
  }
  return false;
}

// The chunks kept beyond what the decoder read, for either decoder.
const char* KeepAll(const uint8_t* bytes, size_t length, DecodedPng* decoded,
                    DecodeDetails* details) {
  try {
    KeepChunks(bytes, length, details);
  } catch (const std::bad_alloc&) {
    FreeDecodedPng(decoded);
    details->failure = DecodeFailure::kMemory;
    return kOutOfMemory;
  }
  return nullptr;
}

// One decode from start to finish, engine-free: runs on either thread, with
// the pixels in `pixels` (libpng writes into its block, the module's engine
// hands over its own). The libpng structures are released at once; the
// chunks were copied out before.
const char* RunDecode(const uint8_t* bytes, size_t length, const DecodeOptions& options,
                      Engine engine, DecodedPng* decoded, DecodeDetails* details,
                      PixelBlock* pixels) {
  if (engine == Engine::kOwn && !CarriesLibpngOnlyChunks(bytes, length)) {
    const char* failure;
    try {
      failure = EngineDecode(bytes, length, options, *pixels, decoded, details);
    } catch (const std::bad_alloc&) {
      FreeDecodedPng(decoded);
      details->failure = DecodeFailure::kMemory;
      failure = kOutOfMemory;
    }
    if (failure == nullptr && decoded->ownsPixels) {
      pixels->Adopt(decoded->pixels, decoded->size);
      decoded->ownsPixels = false;
    }
    if (failure == nullptr) failure = KeepAll(bytes, length, decoded, details);
    return failure;
  }
  const PixelDestination destination = pixels->Destination();
  const char* failure = DecodePng(bytes, length, options, decoded, details, &destination);
  if (failure == nullptr) ReleaseLibpng(decoded);
  if (failure == nullptr && details->chunks.animationControl)
    CheckAnimation(bytes, length, details);
  if (failure == nullptr) failure = KeepAll(bytes, length, decoded, details);
  return failure;
}

class DecodeWorker : public ModuleWorker {
 public:
  // `input.data` stays alive until Execute is done with it.
  DecodeWorker(Nan::Callback* callback, ModuleState* state, v8::Local<v8::Object> view,
               PinnedInput input, const DecodeOptions& options, Engine engine, bool packed)
      : ModuleWorker(callback, state, "pngmill:decode", view),
        input_(std::move(input)),
        options_(options),
        engine_(engine),
        packed_(packed) {}

  // The pixels into `target` (kept alive, and its memory pinned, until the
  // worker is gone) in place of a new Buffer.
  void UseTarget(v8::Local<v8::ArrayBufferView> target) {
    SaveToPersistent("target", target);
    targetStore_ = target->Buffer()->GetBackingStore();
    uint8_t* data = static_cast<uint8_t*>(targetStore_->Data());
    pixels_.UseTarget(data != nullptr ? data + target->ByteOffset() : nullptr,
                      data != nullptr ? target->ByteLength() : 0);
  }

  ~DecodeWorker() override {
    // A result never delivered (the environment closed first) is freed here,
    // its pixels with pixels_.
    FreeDecodedPng(&decoded_);
  }

  // Pool thread: no engine calls.
  void Execute() override {
    try {
      details_.reset(new DecodeDetails());
    } catch (...) {
      return SetErrorMessage(kLibpngSetupFailed);
    }
    failure_ = RunDecode(input_.data, input_.length, options_, engine_, &decoded_, details_.get(),
                         &pixels_);
    // The kept chunks are read from the input when the image is made.
    if (failure_ != nullptr) input_.Release();
  }

 protected:
  void HandleOKCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[2];
    if (failure_ != nullptr) {
      argv[0] = DecodeError(failure_, *details_);
      argv[1] = Nan::Undefined();
    } else {
      argv[0] = Nan::Null();
      argv[1] = MakeImage(&decoded_, *details_, &pixels_, packed_);
      input_.Release();
    }
    callback->Call(2, argv, async_resource);
  }

  void HandleErrorCallback() override {
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {WithCode(Nan::Error(ErrorMessage()), "ERR_PNG_MEMORY"),
                                   Nan::Undefined()};
    callback->Call(2, argv, async_resource);
  }

 private:
  PinnedInput input_;
  DecodeOptions options_;
  Engine engine_;
  bool packed_;
  DecodedPng decoded_;
  // Allocated and filled on the pool thread, handed to a Buffer on the main
  // thread; freed with the worker when never delivered. A backing store made
  // up front on the main thread cannot be sized: the size comes from the
  // header, which only the pool thread reads. Adopting the block costs no
  // more than a Buffer Node.js allocates, and is freed as promptly.
  PixelBlock pixels_;
  std::shared_ptr<v8::BackingStore> targetStore_;
  std::unique_ptr<DecodeDetails> details_;
  const char* failure_ = nullptr;
};

}  // namespace

NAN_METHOD(Decode) {
  if (!info[0]->IsArrayBufferView()) return ThrowArgError(kInputNotView);
  ReadOptions read = ReadDecodeOptions(info[1]);
  if (!read.ok) return;
  // Measured after the options, whose getters may have detached the input.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(node::Buffer::Data(info[0]));
  const size_t length = node::Buffer::Length(info[0]);

  DecodedPng decoded;
  DecodeDetails details;
  PixelBlock pixels;
  // A target view takes the pixels in place of a new Buffer; measured after
  // the options too. No script runs until the decode is done.
  if (info[2]->IsArrayBufferView()) {
    v8::Local<v8::ArrayBufferView> target = info[2].As<v8::ArrayBufferView>();
    pixels.UseTarget(reinterpret_cast<uint8_t*>(node::Buffer::Data(info[2])), target->ByteLength());
  }
  const char* failure =
      RunDecode(bytes, length, read.decode, read.engine, &decoded, &details, &pixels);
  if (failure != nullptr) return Nan::ThrowError(DecodeError(failure, details));
  info.GetReturnValue().Set(MakeImage(&decoded, details, &pixels, read.packed));
}

NAN_METHOD(DecodeAsync) {
  if (!info[0]->IsArrayBufferView()) return ThrowArgError(kInputNotView);
  if (!info[2]->IsFunction()) return ThrowArgError(kCallbackNotFunction);
  ReadOptions read = ReadDecodeOptions(info[1]);
  if (!read.ok) return;

  // Measured after the options, which may have run script.
  v8::Local<v8::Object> view = info[0].As<v8::Object>();
  PinnedInput input;
  if (!PinInput(view, &input)) {
    return Nan::ThrowError(WithCode(Nan::Error(kCopyFailed), "ERR_PNG_MEMORY"));
  }

  ModuleState* state = ModuleState::ForIsolate(info.GetIsolate());
  auto* worker = new DecodeWorker(new Nan::Callback(info[2].As<v8::Function>()), state, view,
                                  std::move(input), read.decode, read.engine, read.packed);
  if (info[3]->IsArrayBufferView()) worker->UseTarget(info[3].As<v8::ArrayBufferView>());
  state->JobQueued();
  Nan::AsyncQueueWorker(worker);
}

}  // namespace pngmill
