// The three pixel operations as seen from JavaScript: read the arguments in
// their fixed order (buffers, numbers, then the colour's values), hand them to
// the core, raise its message as an Error, and adopt the canvas of a resize as
// the returned Buffer.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "module/args.h"
#include "pixels/handlers.h"
#include "pixels/pixels.h"

namespace pngmill {

namespace {

ColorShape ShapeOf(v8::Local<v8::Value> value) {
  if (!value->IsArray()) return ColorShape{};
  return ColorShape{true, value.As<v8::Array>()->Length()};
}

// Reads the values of a colour array whose shape passed the checks: index 0,
// 1, 2, ... while the index is below the array's length, looked up again
// before each step (a getter may change it). Keeps the first `count` values;
// fewer than that means the array shrank, and the core then refuses the
// colour. Returns false when reading an element threw: its exception is the
// caller's.
bool ReadColor(Args& args, v8::Local<v8::Array> array, uint64_t count,
               std::vector<uint32_t>* values) {
  values->reserve(static_cast<size_t>(count));
  for (uint32_t i = 0; i < array->Length(); ++i) {
    v8::Local<v8::Value> element;
    if (!Nan::Get(array, i).ToLocal(&element)) return false;
    const uint32_t value = args.ToUint32(element, /* default */ 0);
    if (args.Threw()) return false;
    if (values->size() < count) values->push_back(value);
  }
  return true;
}

}  // namespace

// Every conversion and element read below may run JavaScript (valueOf, a
// getter) that detaches or shrinks a buffer argument, so each buffer's bytes
// are taken again right before the core uses them; the core checks the
// lengths it is given.

NAN_METHOD(Copy) {
  Args args(info);
  ByteView source;
  ByteView dest;
  if (!args.Buffer(0, &source) || !args.Buffer(1, &dest)) return;
  CopyArgs a;
  a.sourceWidth = args.Uint32(2, /* default */ 0);
  a.sourceHeight = args.Uint32(3, 0);
  a.destWidth = args.Uint32(4, 0);
  // Position 5, the destination height, is never read: the destination's
  // length bounds the copy.
  a.sourceX = args.Uint32(6, 0);
  a.sourceY = args.Uint32(7, 0);
  a.width = args.Uint32(8, 0);
  a.height = args.Uint32(9, 0);
  a.destX = args.Uint32(10, 0);
  a.destY = args.Uint32(11, 0);
  if (args.Threw()) return;
  args.Buffer(0, &source);
  args.Buffer(1, &dest);
  if (const char* error = CopyRect(source.data, source.length, dest.data, dest.length, a)) {
    Nan::ThrowError(error);
  }
}

NAN_METHOD(Fill) {
  Args args(info);
  ByteView buffer;
  if (!args.Buffer(0, &buffer)) return;
  FillArgs a;
  a.imageWidth = args.Uint32(1, /* default */ 0);
  a.imageHeight = args.Uint32(2, 0);
  a.x = args.Uint32(3, 0);
  a.y = args.Uint32(4, 0);
  a.width = args.Uint32(5, 0);
  a.height = args.Uint32(6, 0);
  a.bitDepth = args.Uint32(8, 0);
  if (args.Threw()) return;
  args.Buffer(0, &buffer);
  const ColorShape shape = ShapeOf(info[7]);
  if (const char* error = CheckFillRect(buffer.length, a, shape)) return Nan::ThrowError(error);

  std::vector<uint32_t> color;
  if (!ReadColor(args, info[7].As<v8::Array>(), shape.count, &color)) return;
  args.Buffer(0, &buffer);
  if (const char* error = FillRect(buffer.data, buffer.length, a, color.data(), color.size())) {
    Nan::ThrowError(error);
  }
}

NAN_METHOD(Resize) {
  Args args(info);
  ByteView source;
  if (!args.Buffer(0, &source)) return;
  ResizeArgs a;
  a.sourceWidth = args.Uint32(1, /* default */ 0);
  a.sourceHeight = args.Uint32(2, 0);
  a.newWidth = args.Uint32(3, 0);
  a.newHeight = args.Uint32(4, 0);
  a.destX = args.Uint32(5, 0);
  a.destY = args.Uint32(6, 0);
  a.sourceX = args.Uint32(7, 0);
  a.sourceY = args.Uint32(8, 0);
  a.width = args.Uint32(9, 0);
  a.height = args.Uint32(10, 0);
  a.bitDepth = args.Uint32(12, 0);
  if (args.Threw()) return;
  args.Buffer(0, &source);
  const ColorShape shape = ShapeOf(info[11]);
  size_t canvasBytes = 0;
  if (const char* error = CheckResize(source.length, a, shape, &canvasBytes)) {
    return Nan::ThrowError(error);
  }

  std::vector<uint32_t> background;
  if (!ReadColor(args, info[11].As<v8::Array>(), shape.count, &background)) return;
  args.Buffer(0, &source);
  if (const char* error =
          CheckResize(source.length, a, ColorShape{true, background.size()}, &canvasBytes)) {
    return Nan::ThrowError(error);
  }
  // calloc: a large block comes as fresh zero pages, which a zero background
  // (the usual transparent one) then leaves untouched. calloc(0) may return
  // null; one spare byte keeps null meaning failure (the Buffer still has
  // length 0 and frees the block).
  auto* canvas = static_cast<uint8_t*>(std::calloc(std::max<size_t>(canvasBytes, 1), 1));
  if (canvas == nullptr) return Nan::ThrowError(kCanvasAllocationFailed);
  if (const char* error = ResizeInto(source.data, source.length, a, background.data(),
                                     background.size(), canvas, canvasBytes,
                                     /* canvasIsZero */ true)) {
    std::free(canvas);
    return Nan::ThrowError(error);
  }
  // The Buffer adopts the block and the host frees it, also when it fails to
  // make the Buffer. canvasBytes is at most 0x3FFFFFFF, the largest length
  // the host accepts.
  v8::Local<v8::Object> result;
  if (!Nan::NewBuffer(reinterpret_cast<char*>(canvas), static_cast<uint32_t>(canvasBytes))
           .ToLocal(&result)) {
    return;
  }
  info.GetReturnValue().Set(result);
}

}  // namespace pngmill
