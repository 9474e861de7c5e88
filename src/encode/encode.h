#ifndef PNGMILL_ENCODE_ENCODE_H_
#define PNGMILL_ENCODE_ENCODE_H_

#include <nan.h>

namespace pngmill {

// __native_encode(pixels, width, height, hasAlpha, compressionLevel,
// inputFormat): the PNG file as a new Buffer; failures throw a TypeError.
NAN_METHOD(Encode);

// __native_encode_async(pixels, width, height, hasAlpha, compressionLevel,
// inputFormat, callback): encodes on the libuv thread pool and later calls
// callback with the Buffer, or with an Error, as its only argument. Bad
// arguments throw a TypeError at once.
NAN_METHOD(EncodeAsync);

// __native_encode_image(data, options): any PNG format, with chunks, filters,
// strategy and interlacing (see EncodeImage); the file as a new Buffer.
// Failures throw an Error with a `code`: ERR_INVALID_ARG_TYPE,
// ERR_OUT_OF_RANGE or ERR_INVALID_ARG_VALUE for the arguments (the message
// names the option), ERR_PNG_ENCODE for the encoder.
NAN_METHOD(EncodeImageSync);

// __native_encode_image_async(data, options, callback): the same on the libuv
// thread pool; callback(null, buffer) or callback(error). Arguments are
// checked before the job is queued and refused by throwing.
NAN_METHOD(EncodeImageAsync);

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_ENCODE_H_
