#ifndef PNGMILL_APNG_HANDLERS_H_
#define PNGMILL_APNG_HANDLERS_H_

#include <nan.h>

#include "encode/png_write.h"

namespace pngmill {

// __native_decode_frames(input, options): the frames of an animated PNG as a
// plain object; __native_decode_frames_async(input, options, callback) the
// same on the libuv thread pool (apng_glue.cc).
NAN_METHOD(DecodeFrames);
NAN_METHOD(DecodeFramesAsync);

// __native_encode_animation(options, frames) and
// __native_encode_animation_async(options, frames, callback): an animated
// PNG as a new Buffer.
NAN_METHOD(EncodeAnimationSync);
NAN_METHOD(EncodeAnimationAsync);

// The options object of __native_encode_image into *out, with its messages
// and codes; false when an exception is pending (encode/encode_image.cc).
bool ReadEncodeImageOptions(v8::Local<v8::Value> value, EncodeOptions* out);

}  // namespace pngmill

#endif  // PNGMILL_APNG_HANDLERS_H_
