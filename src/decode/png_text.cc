#include "decode/png_text.h"

#include <cstring>
#include <utility>

#include "decode/engine/text.h"

namespace pngmill {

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

}  // namespace

int ReadTextChunk(png_structp png, png_unknown_chunkp chunk) {
  const bool text = std::memcmp(chunk->name, "tEXt", 4) == 0 ||
                    std::memcmp(chunk->name, "zTXt", 4) == 0 ||
                    std::memcmp(chunk->name, "iTXt", 4) == 0;
  auto* details = static_cast<DecodeDetails*>(png_get_user_chunk_ptr(png));
  const char* warning;
  if (text) {
    // Nothing thrown may reach libpng's frames; the warning is given after
    // the catch block has ended.
    try {
      TextChunk entry;
      warning = engine::ParseTextChunk(chunk->name, chunk->data, chunk->size, details->text.size(),
                                       &details->textBytes, &entry);
      if (warning == nullptr) details->text.push_back(std::move(entry));
    } catch (...) {
      warning = engine::kTextOutOfMemory;
    }
  } else if (std::memcmp(chunk->name, "cICP", 4) == 0 || std::memcmp(chunk->name, "mDCV", 4) == 0 ||
             std::memcmp(chunk->name, "cLLI", 4) == 0 || std::memcmp(chunk->name, "acTL", 4) == 0) {
    try {
      warning = ParseColourChunk(*chunk, details);
    } catch (...) {
      warning = engine::kTextOutOfMemory;
    }
  } else {
    // Any other chunk reaches this callback only when libpng does not know
    // it. Without a callback libpng drops an ancillary one silently; a 0 here
    // would make it warn and store the chunk instead ("Saving unknown
    // chunk"). A critical one is left to libpng, which refuses the file.
    return (chunk->name[0] & 0x20) != 0 ? 1 : 0;
  }
  if (warning != nullptr) png_chunk_warning(png, warning);
  return 1;
}

}  // namespace pngmill
