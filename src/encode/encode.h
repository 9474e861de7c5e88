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

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_ENCODE_H_
