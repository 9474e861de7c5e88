// PngImage: the native object behind each __native_PngImage instance. It
// keeps what the instance's property getters read, copied out of libpng's
// read and info structures once the decode is over; the structures themselves
// (17 to 45 KiB for a small image, mostly zlib's window) go at once.
//
// The pixel blocks of both decode entries are made here too (PixelBlock).
#ifndef PNGMILL_DECODE_PNG_IMAGE_H_
#define PNGMILL_DECODE_PNG_IMAGE_H_

#include <nan.h>
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/png_read.h"
#include "module/state.h"

namespace pngmill {

// A pixel block on its way to a Buffer: DecodePng's destination, freed with
// this object unless ToBuffer has handed it over. Allocating needs no engine,
// so a pool thread may decode into one; ToBuffer runs on the main thread.
class PixelBlock {
 public:
  PixelBlock() = default;
  ~PixelBlock();
  PixelBlock(const PixelBlock&) = delete;
  PixelBlock& operator=(const PixelBlock&) = delete;

  PixelDestination Destination() { return PixelDestination{Allocate, this}; }
  // Pixels into the caller's memory instead: `size` bytes at `data`, which
  // outlive this object. Destination hands them out when the image fits (and
  // nothing when it does not), ToBuffer gives nothing, nothing is freed.
  void UseTarget(uint8_t* data, size_t size);
  uint8_t* target() const { return external_ ? data_ : nullptr; }
  size_t targetSize() const { return external_ ? size_ : 0; }
  // Takes over a block from malloc instead (the module's engine makes its
  // own).
  void Adopt(uint8_t* data, size_t size);
  // A new Buffer over the block, which owns it from then on, also when
  // making the Buffer fails (the result is empty then, with an exception
  // pending). The block is freed as soon as the collector finds the Buffer
  // dead, without waiting for the event loop to turn (Node.js 16 only counts
  // it out of its external memory later). Empty when there is no block.
  v8::MaybeLocal<v8::Object> ToBuffer();

 private:
  static uint8_t* Allocate(void* self, size_t size);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool external_ = false;  // data_ is the caller's (UseTarget)
};

// What the 15 properties read, as libpng's getters gave it at the end of the
// decode.
struct ImageHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t rowBytes = 0;
  png_int_32 offsetX = 0;  // oFFs in pixels, else 0
  png_int_32 offsetY = 0;
  png_uint_32 pixelsPerMeterX = 0;  // pHYs per metre, else 0
  png_uint_32 pixelsPerMeterY = 0;
  double gamma = 0;  // png_get_gAMA
  png_time time = {};
  png_color_16 background = {};
  uint16_t paletteEntries = 0;
  png_byte bitDepth = 0;
  png_byte channels = 0;
  png_byte colorType = 0;
  png_byte interlaceType = 0;
  bool hasGamma = false;
  bool hasTime = false;
  bool hasBackground = false;
  bool hasPalette = false;
};

class PngImage : public Nan::ObjectWrap, public EnvironmentResource {
 public:
  // Builds the __native_PngImage class for the current context and sets it
  // on `target` under that key.
  static void Register(v8::Local<v8::Object> target);

  ~PngImage() override;

  void ReleaseAtTeardown() override;

  const ImageHeader& header() const { return header_; }
  const png_color* palette() const { return palette_.get(); }

 private:
  PngImage(const ImageHeader& header, std::unique_ptr<png_color[]> palette, v8::Isolate* isolate);
  static NAN_METHOD(New);

  ImageHeader header_;
  std::unique_ptr<png_color[]> palette_;  // header_.paletteEntries entries
  // The native state, which the collector is told of (the pixels it knows
  // from their Buffer).
  v8::Isolate* isolate_;
  int64_t reportedBytes_;
};

}  // namespace pngmill

#endif  // PNGMILL_DECODE_PNG_IMAGE_H_
