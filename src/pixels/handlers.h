#ifndef PNGMILL_PIXELS_HANDLERS_H_
#define PNGMILL_PIXELS_HANDLERS_H_

#include <nan.h>

namespace pngmill {

// __native_resize(source, sourceWidth, sourceHeight, newWidth, newHeight,
//   destX, destY, sourceX, sourceY, width, height, background, bitDepth):
// a new canvas Buffer painted with background, the region placed on it.
NAN_METHOD(Resize);

// __native_copy(source, dest, sourceWidth, sourceHeight, destWidth,
//   destHeight (unread), sourceX, sourceY, width, height, destX, destY):
// copies a rectangle into dest in place.
NAN_METHOD(Copy);

// __native_fill(buffer, width, height, x, y, rectWidth, rectHeight, color,
//   bitDepth): sets a rectangle of buffer to one colour in place.
NAN_METHOD(Fill);

}  // namespace pngmill

#endif  // PNGMILL_PIXELS_HANDLERS_H_
