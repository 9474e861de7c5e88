#include "decode/png_text.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <string>

namespace pngmill {

const char kTextOverBudget[] = "text over the decoder's text budget, skipped";
const char kTooManyTextChunks[] = "more text chunks than the decoder keeps, skipped";
const char kTextMalformed[] = "malformed text chunk, skipped";
const char kTextBadCompression[] = "damaged compressed text, skipped";
const char kTextOutOfMemory[] = "out of memory for text, skipped";

const png_byte kTextChunkNames[] = {'t', 'E', 'X', 't', 0,   'z', 'T', 'X',
                                    't', 0,   'i', 'T', 'X', 't', 0};

const png_byte kColourChunkNames[] = {'c', 'I', 'C', 'P', 0, 'm', 'D', 'C', 'V', 0,
                                      'c', 'L', 'L', 'I', 0, 'a', 'c', 'T', 'L', 0};

namespace {

const char kChunkDuplicate[] = "duplicate chunk, skipped";
const char kChunkBadLength[] = "invalid length, skipped";
const char kChunkAfterPalette[] = "after PLTE, skipped";
const char kChunkBadValue[] = "invalid value, skipped";

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// cICP, mDCV, cLLI and acTL into details->chunks; the warning to give, or
// nullptr. May throw std::bad_alloc.
const char* ParseColourChunk(const png_unknown_chunk& chunk, DecodeDetails* details) {
  ChunkInfo& chunks = details->chunks;
  const uint8_t* data = chunk.data;
  const bool afterPalette = (chunk.location & PNG_HAVE_PLTE) != 0;
  if (std::memcmp(chunk.name, "cICP", 4) == 0) {
    if (chunks.cicp) return kChunkDuplicate;
    if (chunk.size != 4) return kChunkBadLength;
    if (afterPalette) return kChunkAfterPalette;
    // PNG holds RGB only: matrix coefficients 0; the range flag is 0 or 1.
    if (data[2] != 0 || data[3] > 1) return kChunkBadValue;
    chunks.cicp = std::vector<uint8_t>(data, data + 4);
  } else if (std::memcmp(chunk.name, "mDCV", 4) == 0) {
    if (chunks.mdcv) return kChunkDuplicate;
    if (chunk.size != 24) return kChunkBadLength;
    if (afterPalette) return kChunkAfterPalette;
    ChunkInfo::MasteringDisplay display;
    for (int i = 0; i < 8; ++i) {
      display.chromaticity[i] = static_cast<uint16_t>((data[i * 2] << 8) | data[i * 2 + 1]);
    }
    display.maxLuminance = Be32(data + 16);
    display.minLuminance = Be32(data + 20);
    if (display.maxLuminance > 0x7FFFFFFF || display.minLuminance > 0x7FFFFFFF) {
      return kChunkBadValue;
    }
    chunks.mdcv = display;
  } else if (std::memcmp(chunk.name, "cLLI", 4) == 0) {
    if (chunks.clli) return kChunkDuplicate;
    if (chunk.size != 8) return kChunkBadLength;
    ChunkInfo::ContentLight light{Be32(data), Be32(data + 4)};
    if (light.maxCll > 0x7FFFFFFF || light.maxFall > 0x7FFFFFFF) return kChunkBadValue;
    chunks.clli = light;
  } else {
    // acTL: checked with the rest of the animation once the file is read.
    chunks.animationControl = true;
  }
  return nullptr;
}

enum class Kind { kText, kCompressedText, kInternationalText };

// The bytes of one chunk, read front to back.
struct Cursor {
  const uint8_t* at;
  const uint8_t* end;

  // The bytes up to the next NUL, which is passed; false without a NUL.
  bool Field(const uint8_t** start, size_t* length) {
    const void* nul = std::memchr(at, 0, static_cast<size_t>(end - at));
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

// Inflates the zlib stream in [data, data + size) into `out`, producing at
// most `limit` bytes; `produced` counts what zlib wrote, kept or not.
Inflated InflateText(const uint8_t* data, size_t size, size_t limit, std::string* out,
                     size_t* produced) {
  *produced = 0;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return Inflated::kNoMemory;
  // Room for one byte over the limit tells a stream that ends exactly there
  // from one that goes on.
  const size_t room = limit + 1;
  size_t capacity = room < 4096 ? room : 4096;
  Inflated result = Inflated::kDamaged;
  try {
    out->resize(capacity);
    stream.next_in = const_cast<Bytef*>(data);
    size_t inputLeft = size;
    for (;;) {
      if (stream.avail_in == 0 && inputLeft > 0) {
        uInt piece = inputLeft > 0x40000000 ? 0x40000000 : static_cast<uInt>(inputLeft);
        stream.avail_in = piece;
        inputLeft -= piece;
      }
      if (*produced == capacity) {
        if (capacity == room) {
          result = Inflated::kOverLimit;
          break;
        }
        capacity = capacity > room / 2 ? room : capacity * 2;
        out->resize(capacity);
      }
      size_t space = capacity - *produced;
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
      if (stream.avail_in == 0 && inputLeft == 0 && stream.avail_out != 0) break;  // cut short
    }
  } catch (const std::bad_alloc&) {
    result = Inflated::kNoMemory;
  }
  inflateEnd(&stream);
  if (*produced > limit) *produced = limit;
  if (result == Inflated::kDone) {
    out->resize(*produced);
  } else {
    std::string().swap(*out);
  }
  return result;
}

bool ValidKeyword(size_t length) { return length >= 1 && length <= 79; }

// Parses one text chunk into details->text. Returns nullptr when the chunk
// was kept, else the warning to give. May throw std::bad_alloc.
const char* ParseText(Kind kind, const uint8_t* data, size_t size, DecodeDetails* details) {
  if (details->text.size() >= kMaxTextChunks) return kTooManyTextChunks;
  Cursor cursor{data, data + size};
  const uint8_t* keyword;
  size_t keywordLength;
  if (data == nullptr || !cursor.Field(&keyword, &keywordLength) || !ValidKeyword(keywordLength)) {
    return kTextMalformed;
  }
  bool compressed = false;
  const uint8_t* language = nullptr;
  size_t languageLength = 0;
  const uint8_t* translated = nullptr;
  size_t translatedLength = 0;
  uint8_t flag = 0;
  uint8_t method = 0;
  switch (kind) {
    case Kind::kText:
      break;
    case Kind::kCompressedText:
      if (!cursor.Byte(&method) || method != 0) return kTextMalformed;
      compressed = true;
      break;
    case Kind::kInternationalText:
      if (!cursor.Byte(&flag) || !cursor.Byte(&method) || flag > 1 || (flag == 1 && method != 0) ||
          !cursor.Field(&language, &languageLength) ||
          !cursor.Field(&translated, &translatedLength)) {
        return kTextMalformed;
      }
      compressed = flag == 1;
      break;
  }

  const size_t fixed = keywordLength + languageLength + translatedLength;
  const size_t left = kMaxTextBytes - details->textBytes;
  if (fixed > left || (!compressed && cursor.Left() > left - fixed)) {
    // What remains cannot hold this chunk: later ones are not even looked at.
    details->textBytes = kMaxTextBytes;
    return kTextOverBudget;
  }

  TextChunk entry;
  entry.keyword.assign(reinterpret_cast<const char*>(keyword), keywordLength);
  if (language != nullptr)
    entry.language.assign(reinterpret_cast<const char*>(language), languageLength);
  if (translated != nullptr) {
    entry.translatedKeyword.assign(reinterpret_cast<const char*>(translated), translatedLength);
  }
  entry.compressed = compressed;
  entry.utf8 = kind == Kind::kInternationalText;
  if (compressed) {
    size_t produced = 0;
    Inflated result = InflateText(cursor.at, cursor.Left(), left - fixed, &entry.text, &produced);
    details->textBytes += produced;
    switch (result) {
      case Inflated::kDone:
        break;
      case Inflated::kOverLimit:
        details->textBytes = kMaxTextBytes;
        return kTextOverBudget;
      case Inflated::kDamaged:
        return kTextBadCompression;
      case Inflated::kNoMemory:
        return kTextOutOfMemory;
    }
  } else {
    entry.text.assign(reinterpret_cast<const char*>(cursor.at), cursor.Left());
    details->textBytes += cursor.Left();
  }
  details->textBytes += fixed;
  details->text.push_back(std::move(entry));
  return nullptr;
}

}  // namespace

int ReadTextChunk(png_structp png, png_unknown_chunkp chunk) {
  Kind kind;
  if (std::memcmp(chunk->name, "tEXt", 4) == 0) {
    kind = Kind::kText;
  } else if (std::memcmp(chunk->name, "zTXt", 4) == 0) {
    kind = Kind::kCompressedText;
  } else if (std::memcmp(chunk->name, "iTXt", 4) == 0) {
    kind = Kind::kInternationalText;
  } else if (std::memcmp(chunk->name, "cICP", 4) == 0 || std::memcmp(chunk->name, "mDCV", 4) == 0 ||
             std::memcmp(chunk->name, "cLLI", 4) == 0 || std::memcmp(chunk->name, "acTL", 4) == 0) {
    auto* details = static_cast<DecodeDetails*>(png_get_user_chunk_ptr(png));
    const char* warning;
    try {
      warning = ParseColourChunk(*chunk, details);
    } catch (...) {
      warning = kTextOutOfMemory;
    }
    if (warning != nullptr) png_chunk_warning(png, warning);
    return 1;
  } else {
    // Any other chunk reaches this callback only when libpng does not know
    // it. Without a callback libpng drops an ancillary one silently; a 0 here
    // would make it warn and store the chunk instead ("Saving unknown
    // chunk"). A critical one is left to libpng, which refuses the file.
    return (chunk->name[0] & 0x20) != 0 ? 1 : 0;
  }
  auto* details = static_cast<DecodeDetails*>(png_get_user_chunk_ptr(png));
  const char* warning;
  // Nothing thrown may reach libpng's frames; the warning is given after the
  // catch block has ended.
  try {
    warning = ParseText(kind, chunk->data, chunk->size, details);
  } catch (...) {
    warning = kTextOutOfMemory;
  }
  if (warning != nullptr) png_chunk_warning(png, warning);
  return 1;
}

}  // namespace pngmill
