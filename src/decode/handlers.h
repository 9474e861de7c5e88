#ifndef PNGMILL_DECODE_HANDLERS_H_
#define PNGMILL_DECODE_HANDLERS_H_

#include <nan.h>

namespace pngmill {

// __native_isPng(buffer): whether buffer begins with the PNG signature.
NAN_METHOD(IsPng);

// __native_decode(input, options): decodes on the calling thread and returns
// a plain object with the rows and the chunks; failures throw an Error with
// a code (decode_entry.cc).
NAN_METHOD(Decode);

// __native_decode_async(input, options, callback): the same on the libuv
// thread pool; later callback(err, image).
NAN_METHOD(DecodeAsync);

// __overlappedImages(): how many images the decode engine has inflated and
// rebuilt overlapped in this process (overlap_glue.cc); a hidden key for the
// build's tests.
NAN_METHOD(OverlappedImages);

}  // namespace pngmill

#endif  // PNGMILL_DECODE_HANDLERS_H_
