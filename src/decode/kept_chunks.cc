#include "decode/kept_chunks.h"

#include <new>
#include <string>
#include <utility>

#include "decode/chunk_walk.h"
#include "decode/engine/text.h"
#include "decode/strip_index.h"

namespace pngmill {

const char kChunkOverBudget[] = "chunk over the decoder's budget for kept chunks, skipped";

namespace {

constexpr uint32_t kSrgb = ChunkName("sRGB");
constexpr uint32_t kTrns = ChunkName("tRNS");
constexpr uint32_t kTime = ChunkName("tIME");
constexpr uint32_t kExif = ChunkName("eXIf");
constexpr uint32_t kText = ChunkName("tEXt");
constexpr uint32_t kZtxt = ChunkName("zTXt");
constexpr uint32_t kItxt = ChunkName("iTXt");

bool IsAnimation(uint32_t name) {
  return name == ChunkName("acTL") || name == ChunkName("fcTL") || name == ChunkName("fdAT");
}

bool IsText(uint32_t name) { return name == kText || name == kZtxt || name == kItxt; }

// The chunks the decoders read into values.
bool IsRead(uint32_t name) {
  switch (name) {
    case ChunkName("tRNS"):
    case ChunkName("gAMA"):
    case ChunkName("sRGB"):
    case ChunkName("iCCP"):
    case ChunkName("bKGD"):
    case ChunkName("pHYs"):
    case ChunkName("oFFs"):
    case ChunkName("tIME"):
    case ChunkName("tEXt"):
    case ChunkName("zTXt"):
    case ChunkName("iTXt"):
    case ChunkName("eXIf"):
    case ChunkName("cICP"):
    case ChunkName("mDCV"):
    case ChunkName("cLLI"):
      return true;
    default:
      return false;
  }
}

void Warn(DecodeDetails* details, const ChunkView& chunk, const char* message) {
  if (details->warnings.size() >= kMaxWarnings) {
    details->droppedWarnings++;
    return;
  }
  std::string text = engine::ChunkLabel(chunk.type) + ": " + message;
  if (text.size() > kMaxMessageLength - 1) text.resize(kMaxMessageLength - 1);
  details->warnings.push_back(std::move(text));
}

// tIME, eXIf and text after the image data, as the decoders read them
// before it.
void ReadLate(const ChunkView& chunk, DecodeDetails* details) {
  ChunkInfo& info = details->chunks;
  if (IsText(chunk.name)) {
    const char* warning;
    try {
      TextChunk entry;
      warning = engine::ParseTextChunk(chunk.type, chunk.data, chunk.length, details->text.size(),
                                       &details->textBytes, &entry);
      if (warning == nullptr) details->text.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
      warning = engine::kTextOutOfMemory;
    }
    if (warning != nullptr) Warn(details, chunk, warning);
  } else if (chunk.name == kTime) {
    if (info.time || chunk.length != 7) return;
    const uint8_t* d = chunk.data;
    if (d[2] == 0 || d[2] > 12 || d[3] == 0 || d[3] > 31 || d[4] > 23 || d[5] > 59 || d[6] > 60) {
      return;
    }
    png_time time{};
    time.year = Be16(d);
    time.month = d[2];
    time.day = d[3];
    time.hour = d[4];
    time.minute = d[5];
    time.second = d[6];
    info.time = time;
  } else if (chunk.name == kExif) {
    const uint8_t* d = chunk.data;
    if (info.exif || chunk.length < 2 ||
        !((d[0] == 'M' && d[1] == 'M') || (d[0] == 'I' && d[1] == 'I'))) {
      return;
    }
    info.exif = std::vector<uint8_t>(d, d + chunk.length);
  }
}

}  // namespace

void KeepChunks(const uint8_t* bytes, size_t length, DecodeDetails* details) {
  ChunkWalker walker(bytes, length);
  ChunkView chunk;
  bool sawSrgb = false;
  bool sawTransparency = false;
  bool lateTransparency = false;  // a grey or RGB image's tRNS before its PLTE
  uint8_t colorType = 0;
  size_t readBytes = 0;  // of the chunks marked `read`
  size_t readText = 0;   // of those, text chunks
  size_t readOthers = 0;
  size_t others = 0;  // chunks counted against the text budget
  while (walker.Next(&chunk)) {
    if (chunk.name == kIhdr && chunk.length == 13) colorType = chunk.data[9];
    if (chunk.name == kPlte && chunk.place == ChunkPlace::kBeforePlte &&
        details->chunks.transparentColor && sawTransparency && colorType != 3) {
      lateTransparency = true;
    }
    if (chunk.name == kTrns && chunk.place == ChunkPlace::kBeforePlte) sawTransparency = true;
    // The strip index describes these bytes' image data only: an encoder
    // that wrote it back would pass on a stale claim.
    if (!chunk.Ancillary() || IsAnimation(chunk.name) || chunk.name == kStrp) continue;
    const bool late = chunk.place == ChunkPlace::kAfterIdat;
    // Before the image data the decoders have warned of a bad CRC already.
    if (!chunk.CrcOk()) {
      if (late) Warn(details, chunk, "CRC error");
      continue;
    }
    if (chunk.name == kSrgb && !late) sawSrgb = true;
    if (late) ReadLate(chunk, details);
    const bool read = IsRead(chunk.name);
    // The decoders skip a larger one before the image data with a warning
    // ("chunk data is too large"), as libpng does; after it, the same limit.
    if (!read && chunk.length > engine::kChunkMallocMax) {
      if (late) Warn(details, chunk, kChunkOverBudget);
      continue;
    }
    if (read) {
      // Each kept chunk costs its caller some hundreds of bytes besides its
      // data: a file of tiny duplicates is held to as many as the text
      // reader keeps of text, and as many again of the other kinds.
      size_t& count = IsText(chunk.name) ? readText : readOthers;
      if (chunk.length > kMaxTextBytes - readBytes || count >= kMaxTextChunks) continue;
      readBytes += chunk.length;
      count++;
    } else {
      if (chunk.length > kMaxTextBytes - details->textBytes ||
          details->text.size() + others >= kMaxTextChunks) {
        Warn(details, chunk, kChunkOverBudget);
        continue;
      }
      details->textBytes += chunk.length;
      others++;
    }
    DecodeDetails::RawChunk raw;
    raw.name = chunk.name;
    raw.data = chunk.data;
    raw.length = chunk.length;
    raw.place = static_cast<uint8_t>(chunk.place);
    raw.read = read;
    details->rawChunks.push_back(std::move(raw));
  }
  if (!sawSrgb) details->chunks.srgbIntent.reset();
  // libpng keeps such a tRNS on record but no longer applies it to the
  // pixels (the decoders warn "tRNS must be after"); it is not reported
  // either, so that no format shows a transparency the others ignore. The
  // chunk stays in rawChunks, and an encoder writes it back.
  if (lateTransparency) details->chunks.transparentColor.reset();
}

}  // namespace pngmill
