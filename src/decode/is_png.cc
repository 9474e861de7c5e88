/*
 * Tests a buffer's leading bytes for JavaScript without decoding anything.
 */
#include "decode/handlers.h"
#include "decode/signature.h"
#include "module/args.h"

namespace pngmill {

NAN_METHOD(IsPng) {
  Args args(info);
  ByteView input;
  // A refused argument leaves the return value unset.
  if (!args.Buffer(0, &input)) return;
  info.GetReturnValue().Set(HasPngSignature(input.data, input.length));
}

}  // namespace pngmill
