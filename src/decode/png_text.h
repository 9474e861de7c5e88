// png_text: the reader of the three text chunks, run by libpng as its user
// chunk callback while png_read_info goes through the chunks before IDAT.
//
// tEXt:  keyword (1 to 79 bytes), NUL, text. Latin-1.
// zTXt:  keyword, NUL, compression method (0: zlib), zlib stream of the text.
// iTXt:  keyword, NUL, compression flag (0 or 1), compression method (0),
//        language tag, NUL, translated keyword (UTF-8), NUL, text (UTF-8,
//        a zlib stream when the flag is 1).
//
// A chunk that breaks this layout, whose zlib stream is damaged, that does
// not fit what is left of kMaxTextBytes, or that comes after kMaxTextChunks
// others, is skipped with a warning through libpng (png_chunk_warning, so it
// reaches the same handler as libpng's own and names the chunk).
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
