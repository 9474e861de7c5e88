// PngImage: the native object behind each __native_PngImage instance. It owns
// the libpng read and info structures of one decoded image, which the
// instance's property getters query.
#ifndef PNGMILL_DECODE_PNG_IMAGE_H_
#define PNGMILL_DECODE_PNG_IMAGE_H_

#include <nan.h>
#include <png.h>

#include "decode/png_read.h"
#include "module/state.h"

namespace pngmill {

class PngImage : public Nan::ObjectWrap, public EnvironmentResource {
 public:
  // Builds the __native_PngImage class for the current context and sets it
  // on `target` under that key.
  static void Register(v8::Local<v8::Object> target);

  ~PngImage() override;

  void ReleaseAtTeardown() override;

  png_structp readStruct() const { return readStruct_; }
  png_infop infoStruct() const { return infoStruct_; }

 private:
  PngImage(const DecodedPng& decoded, v8::Isolate* isolate);
  static NAN_METHOD(New);

  png_structp readStruct_;
  png_infop infoStruct_;
  // libpng's memory, which the collector is told of: without it, a loop of
  // small decodes piles up tens of kilobytes a wrapper between collections.
  v8::Isolate* isolate_;
  int64_t reportedBytes_;
};

}  // namespace pngmill

#endif  // PNGMILL_DECODE_PNG_IMAGE_H_
