// png_text: libpng's user chunk callback, run while png_read_info goes
// through the chunks before IDAT. It hands the three text chunks to the
// decode engine's text reader (engine/text.h: their layout, budget and
// warnings), so that both decode paths keep the same text, and reads cICP,
// mDCV, cLLI and acTL itself. A chunk either skips is skipped with a warning
// through libpng (png_chunk_warning, so it reaches the same handler as
// libpng's own and names the chunk).
#ifndef PNGMILL_DECODE_PNG_TEXT_H_
#define PNGMILL_DECODE_PNG_TEXT_H_

#include <png.h>

#include "decode/png_read.h"

namespace pngmill {

// The png_set_read_user_chunk_fn callback; its user pointer is the
// DecodeDetails that receives the text. Returns 1 (handled) for the text
// chunks and for unknown ancillary chunks (dropped, as libpng drops them when
// no callback is set), 0 for an unknown critical chunk, which libpng then
// refuses as it always does.
int ReadTextChunk(png_structp png, png_unknown_chunkp chunk);

// The text chunks' names, NUL-separated, for png_set_keep_unknown_chunks.
extern const png_byte kTextChunkNames[];
constexpr int kTextChunkCount = 3;
// cICP, mDCV, cLLI and acTL, which libpng 1.6 does not know: the callback
// reads them into DecodeDetails::chunks.
extern const png_byte kColourChunkNames[];
constexpr int kColourChunkCount = 4;

}  // namespace pngmill

#endif  // PNGMILL_DECODE_PNG_TEXT_H_
