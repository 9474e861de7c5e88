// text: the one reader of the three text chunks, for both decode paths (the
// module's own engine through chunks.cc, libpng's unknown-chunk callback
// through png_text.cc), so that both keep the same text, give the same
// warnings and count the same bytes against the budget. It knows nothing of
// libpng: a chunk is its type, its data and their length.
//
// tEXt:  keyword (1 to 79 bytes), NUL, text. Latin-1.
// zTXt:  keyword, NUL, compression method (0: zlib), zlib stream of the text.
// iTXt:  keyword, NUL, compression flag (0 or 1), compression method (0),
//        language tag, NUL, translated keyword (UTF-8), NUL, text (UTF-8,
//        a zlib stream when the flag is 1).
//
// A chunk that breaks this layout, whose zlib stream is damaged, that does
// not fit what is left of kMaxTextBytes, or that comes after kMaxTextChunks
// others, is skipped with one of the warnings below.
#ifndef PNGMILL_DECODE_ENGINE_TEXT_H_
#define PNGMILL_DECODE_ENGINE_TEXT_H_

#include <cstddef>
#include <cstdint>

#include "decode/engine/chunks.h"

namespace pngmill {
namespace engine {

extern const char kTextOverBudget[];
extern const char kTooManyTextChunks[];
extern const char kTextMalformed[];
extern const char kTextBadCompression[];
extern const char kTextOutOfMemory[];

// Parses the text chunk `type` (tEXt, zTXt or iTXt) into `entry`, with
// `kept` chunks kept before it and `*textBytes` of the budget spent, which it
// updates. Returns nullptr when the chunk is to be kept, else the warning
// (and `entry` is to be dropped). May throw std::bad_alloc.
const char* ParseTextChunk(const uint8_t* type, const uint8_t* data, size_t size, size_t kept,
                           size_t* textBytes, TextChunk* entry);

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_TEXT_H_
