/*
 * Turns one text chunk at a time into a TextChunk entry, or into a static warning string when it
 * is to be skipped. ReadTextChunk appends the entries it keeps to the caller's vector, whose size
 * serves as the count of chunks kept so far. ParseTextChunk walks the chunk's bytes with a Cursor,
 * checks their layout, then weighs them against the budget before copying anything. Compressed
 * text goes through InflateText, which stops once the output passes what is left of that budget.
 * The caller must carry the same textBytes counter from chunk to chunk.
 */
#include "decode/engine/text.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <string>

namespace pngmill {
namespace engine {

const char kTextOverBudget[] = "text over the decoder's text budget, skipped";
const char kTooManyTextChunks[] = "more text chunks than the decoder keeps, skipped";
const char kTextMalformed[] = "malformed text chunk, skipped";
const char kTextBadCompression[] = "damaged compressed text, skipped";
const char kTextOutOfMemory[] = "out of memory for text, skipped";

namespace {

// The bytes of one chunk, read front to back.
struct Cursor {
  const uint8_t* at;
  const uint8_t* end;
  // The bytes up to the next NUL, which is passed; false without a NUL.
  bool Field(const uint8_t** start, size_t* length) {
    const void* nul = std::memchr(at, 0, static_cast<size_t>(end - at));
    // Without a NUL the cursor and both outputs stay as they were.
    if (nul == nullptr) return false;
    *start = at;
    *length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - at);
    at = static_cast<const uint8_t*>(nul) + 1;
    return true;
  }
  bool Byte(uint8_t* value) {
    if (at == end) return false;
    *value = *at++;
    return true;
  }
  size_t Left() const { return static_cast<size_t>(end - at); }
};

enum class Inflated { kDone, kOverLimit, kDamaged, kNoMemory };

// Inflates [data, data + size) into `out`, at most `limit` bytes; `produced`
// counts what zlib wrote, kept or not.
Inflated InflateText(const uint8_t* data, size_t size, size_t limit, std::string* out,
                     size_t* produced) {
  *produced = 0;
  // Zeroed allocator fields make zlib use its own malloc and free.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return Inflated::kNoMemory;
  // Room for one byte over the limit tells a stream that ends exactly there
  // from one that goes on.
  const size_t room = limit + 1;
  size_t capacity = room < 4096 ? room : 4096;
  // Each break that sets no other result therefore means a bad or truncated stream.
  Inflated result = Inflated::kDamaged;
  try {
    // Growing the string inside the try turns a bad_alloc into kNoMemory, and inflateEnd still
    // runs.
    out->resize(capacity);
    stream.next_in = const_cast<Bytef*>(data);
    size_t inputLeft = size;
    for (;;) {
      if (stream.avail_in == 0 && inputLeft > 0) {
        // zlib counts in uInt, which can be narrower than size_t, so input and output are handed
        // over in bounded pieces.
        uInt piece = inputLeft > 0x40000000 ? 0x40000000 : static_cast<uInt>(inputLeft);
        stream.avail_in = piece;
        inputLeft -= piece;
      }
      if (*produced == capacity) {
        if (capacity == room) {
          result = Inflated::kOverLimit;
          break;
        }
        // Doubles without passing room: a limit of 10000 gives 4096, 8192, then 10001.
        capacity = capacity > room / 2 ? room : capacity * 2;
        out->resize(capacity);
      }
      size_t space = capacity - *produced;
      // Taken afresh each round, since resize may have moved the buffer.
      stream.next_out = reinterpret_cast<Bytef*>(&(*out)[0] + *produced);
      stream.avail_out = space > 0x40000000 ? 0x40000000 : static_cast<uInt>(space);
      uInt before = stream.avail_out;
      int status = inflate(&stream, Z_NO_FLUSH);
      *produced += before - stream.avail_out;
      if (status == Z_STREAM_END) {
        result = *produced > limit ? Inflated::kOverLimit : Inflated::kDone;
        break;
      }
      if (status == Z_MEM_ERROR) {
        result = Inflated::kNoMemory;
        break;
      }
      // Z_BUF_ERROR with input left means only that the output was full.
      if (status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_out == 0)) break;
      // A full output is no sign of the end, as zlib may still hold bytes to write: only spare
      // room with no input left is.
      if (stream.avail_in == 0 && inputLeft == 0 && stream.avail_out != 0) break;  // cut short
    }
  } catch (const std::bad_alloc&) {
    result = Inflated::kNoMemory;
  }
  inflateEnd(&stream);
  // The extra byte served only as a probe and must not be charged to the budget.
  if (*produced > limit) *produced = limit;
  if (result == Inflated::kDone) {
    out->resize(*produced);
  } else {
    // Swapping with an empty string frees the buffer, which clear() need not do.
    std::string().swap(*out);
  }
  return result;
}

}  // namespace

const char* ParseTextChunk(const uint8_t* type, const uint8_t* data, size_t size, size_t kept,
                           size_t* textBytes, TextChunk* entry) {
  // Only the first letter is looked at, so the caller must pass one of the three text types.
  int kind = type[0] == 't' ? 0 : type[0] == 'z' ? 1 : 2;
  if (kept >= kMaxTextChunks) return kTooManyTextChunks;
  // libpng hands a chunk without data over as a null pointer.
  if (data == nullptr || size == 0) return kTextMalformed;
  Cursor cursor{data, data + size};
  const uint8_t* keyword;
  size_t keywordLength;
  if (!cursor.Field(&keyword, &keywordLength) || keywordLength < 1 || keywordLength > 79) {
    return kTextMalformed;
  }
  bool compressed = false;
  const uint8_t* language = nullptr;
  size_t languageLength = 0;
  const uint8_t* translated = nullptr;
  size_t translatedLength = 0;
  uint8_t flag = 0;
  uint8_t method = 0;
  if (kind == 1) {
    if (!cursor.Byte(&method) || method != 0) return kTextMalformed;
    compressed = true;
  } else if (kind == 2) {
    // The method byte counts only when the flag is 1; uncompressed text may carry any value there.
    if (!cursor.Byte(&flag) || !cursor.Byte(&method) || flag > 1 || (flag == 1 && method != 0) ||
        !cursor.Field(&language, &languageLength) ||
        !cursor.Field(&translated, &translatedLength)) {
      return kTextMalformed;
    }
    compressed = flag == 1;
  }
  const size_t fixed = keywordLength + languageLength + translatedLength;
  // Cannot wrap while textBytes stays within kMaxTextBytes, which each addition below keeps to.
  const size_t left = kMaxTextBytes - *textBytes;
  // Testing fixed first keeps left - fixed from wrapping. With 100 bytes left and 10 fixed, plain
  // text of 90 bytes fits and 91 does not.
  if (fixed > left || (!compressed && cursor.Left() > left - fixed)) {
    // What remains cannot hold this chunk: later ones are not even looked at.
    *textBytes = kMaxTextBytes;
    return kTextOverBudget;
  }
  entry->keyword.assign(reinterpret_cast<const char*>(keyword), keywordLength);
  if (language != nullptr) {
    entry->language.assign(reinterpret_cast<const char*>(language), languageLength);
  }
  if (translated != nullptr) {
    entry->translatedKeyword.assign(reinterpret_cast<const char*>(translated), translatedLength);
  }
  entry->compressed = compressed;
  entry->utf8 = kind == 2;
  if (compressed) {
    size_t produced = 0;
    Inflated result = InflateText(cursor.at, cursor.Left(), left - fixed, &entry->text, &produced);
    *textBytes += produced;
    switch (result) {
      case Inflated::kDone:
        break;
      case Inflated::kOverLimit:
        *textBytes = kMaxTextBytes;
        return kTextOverBudget;
      // What was inflated before the damage stays charged, though the keyword and other fixed
      // bytes are not.
      case Inflated::kDamaged:
        return kTextBadCompression;
      case Inflated::kNoMemory:
        return kTextOutOfMemory;
    }
  } else {
    entry->text.assign(reinterpret_cast<const char*>(cursor.at), cursor.Left());
    *textBytes += cursor.Left();
  }
  *textBytes += fixed;
  return nullptr;
}

const char* ReadTextChunk(const uint8_t* type, const uint8_t* data, size_t size,
                          std::vector<TextChunk>* text, size_t* textBytes) {
  TextChunk entry;
  const char* warning = ParseTextChunk(type, data, size, text->size(), textBytes, &entry);
  if (warning == nullptr) text->push_back(std::move(entry));
  return warning;
}

}  // namespace engine
}  // namespace pngmill
