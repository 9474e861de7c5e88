/*
 * Passes the engine's overlap count to JavaScript.
 */
#include <nan.h>

#include "decode/engine/overlap.h"
#include "decode/handlers.h"

namespace pngmill {

NAN_METHOD(OverlappedImages) {
  // A double holds integers exactly up to 2^53.
  info.GetReturnValue().Set(Nan::New(static_cast<double>(engine::OverlappedImages())));
}

}  // namespace pngmill
