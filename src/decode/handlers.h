#ifndef PNGMILL_DECODE_HANDLERS_H_
#define PNGMILL_DECODE_HANDLERS_H_

#include <nan.h>

namespace pngmill {

// __native_isPng(buffer): whether buffer begins with the PNG signature.
NAN_METHOD(IsPng);

}  // namespace pngmill

#endif  // PNGMILL_DECODE_HANDLERS_H_
