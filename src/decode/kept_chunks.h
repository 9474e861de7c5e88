// kept_chunks: what a decode keeps of the file's chunks beyond what the two
// decoders read before the image data. One walk over the whole file, after
// either decoder has succeeded, on the same bytes, so that both report the
// same:
//
// - every ancillary chunk with a good CRC, as the file stores it, with the
//   side of PLTE and of the image data it stood on (RawChunk), in file
//   order. The animation's chunks (acTL, fcTL, fdAT) are not among them:
//   the frames are read and written as frames; nor is the strip index
//   (stRP, strip_index.h), true only of the file's own image data. The chunks the decoders turn
//   into values (tRNS, gAMA, sRGB, iCCP, bKGD, pHYs, oFFs, tIME, the text
//   chunks, eXIf, cICP, mDCV, cLLI) are kept too, marked `read`, under a
//   budget of their own and without a warning past it: they let an encoder
//   write the chunk again exactly as it was (at most kMaxTextChunks text
//   chunks and as many of the other kinds). Every other chunk counts
//   against the text budget (kMaxTextBytes and kMaxTextChunks, text and
//   chunks together) and is skipped with a warning that names it once the
//   budget is spent.
// - the chunks after the image data that carry values: text (the text
//   reader's rules and budget), tIME and eXIf where none came before. A
//   damaged one there is skipped with a warning ("CRC error").
// - sRGB only where the file has an sRGB chunk: a profile that libpng
//   recognises as sRGB stays an ICC profile and nothing more.
#ifndef PNGMILL_DECODE_KEPT_CHUNKS_H_
#define PNGMILL_DECODE_KEPT_CHUNKS_H_

#include <cstddef>
#include <cstdint>

#include "decode/png_read.h"

namespace pngmill {

extern const char kChunkOverBudget[];

// Adds the kept chunks and the late values to `details` (filled by a
// successful decode of the same bytes). May throw std::bad_alloc.
void KeepChunks(const uint8_t* bytes, size_t length, DecodeDetails* details);

}  // namespace pngmill

#endif  // PNGMILL_DECODE_KEPT_CHUNKS_H_
