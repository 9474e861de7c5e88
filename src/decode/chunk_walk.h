// chunk_walk: the chunk list of a PNG file in memory, one chunk at a time,
// and the format constants every reader of it shares.
//
// After the 8-byte signature a file is a list of chunks: a 4-byte
// big-endian data length (at most 2^31 - 1), a 4-byte type, the data and a
// CRC-32 of type and data. Bit 5 of the first type byte marks an ancillary
// chunk (a reader may skip it), of the fourth byte one that is safe to copy
// into an edited file. Where a chunk stands tells what it may describe:
// before PLTE, between PLTE and the first IDAT, or after the image data.
//
// Header-only: the decode engine, the animation reader and the addon's
// decode entry each include it, and the native tests and fuzz harnesses
// build those without the addon's other sources.
#ifndef PNGMILL_DECODE_CHUNK_WALK_H_
#define PNGMILL_DECODE_CHUNK_WALK_H_

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>

#include "decode/signature.h"

namespace pngmill {

// The largest data length a chunk may state.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
// The largest pixel block a decode hands out: the largest Buffer that NAN
// makes.
constexpr uint64_t kMaxPixelBytes = 0x3FFFFFFF;
// Length, type and CRC around a chunk's data.
constexpr size_t kChunkOverhead = 12;

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A chunk type as one big-endian number, for switches and comparisons.
constexpr uint32_t ChunkName(const char (&s)[5]) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

constexpr uint32_t kIhdr = ChunkName("IHDR");
constexpr uint32_t kPlte = ChunkName("PLTE");
constexpr uint32_t kIdat = ChunkName("IDAT");
constexpr uint32_t kIend = ChunkName("IEND");

// Which side of PLTE and of the image data a chunk stands on.
enum class ChunkPlace : uint8_t { kBeforePlte = 0, kBeforeIdat = 1, kAfterIdat = 2 };

struct ChunkView {
  uint32_t name = 0;
  const uint8_t* type = nullptr;  // the 4 type bytes; the data follows
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  size_t offset = 0;  // of the length field
  ChunkPlace place = ChunkPlace::kBeforePlte;

  bool Ancillary() const { return (type[0] & 0x20) != 0; }
  bool SafeToCopy() const { return (type[3] & 0x20) != 0; }
  bool CrcOk() const {
    return libdeflate_crc32(0, type, size_t{4} + length) == Be32(data + length);
  }
};

// The framing of the chunk whose length field is at `at`: its header (the
// length and the type, 8 bytes) and, once the header is read, whether its
// data and CRC lie inside the file.
enum class ChunkHead : uint8_t { kRead, kNoHeader, kBadLength };

inline ChunkHead ReadChunkHead(const uint8_t* bytes, size_t length, size_t at, ChunkView* chunk) {
  if (at > length || length - at < 8) return ChunkHead::kNoHeader;
  const uint8_t* p = bytes + at;
  const uint32_t size = Be32(p);
  if (size > kMaxChunkLength) return ChunkHead::kBadLength;
  chunk->name = Be32(p + 4);
  chunk->type = p + 4;
  chunk->data = p + 8;
  chunk->length = size;
  chunk->offset = at;
  return ChunkHead::kRead;
}

inline bool ChunkFits(size_t length, const ChunkView& chunk) {
  return length - chunk.offset - 8 >= uint64_t{chunk.length} + 4;
}

// Walks the chunks after the signature, which the caller has checked. Next
// hands out each chunk whose length field is valid and whose data and CRC
// lie inside the file; the walk ends at the first one that does not (the
// file is cut short there, or its length field is out of range) or after
// IEND. Nothing is checked beyond the framing: CRCs, order and content are
// the reader's.
class ChunkWalker {
 public:
  ChunkWalker(const uint8_t* bytes, size_t length, size_t start = kPngSignatureSize)
      : bytes_(bytes), length_(length), at_(start) {}

  bool Next(ChunkView* chunk) {
    if (done_ || length_ < kChunkOverhead || at_ > length_ - kChunkOverhead) return Stop();
    ChunkView next;
    if (ReadChunkHead(bytes_, length_, at_, &next) == ChunkHead::kBadLength) {
      badLength_ = true;
      return Stop(true);
    }
    if (!ChunkFits(length_, next)) return Stop(true);
    next.place = place_;
    *chunk = next;
    at_ += kChunkOverhead + next.length;
    if (chunk->name == kPlte && place_ == ChunkPlace::kBeforePlte) place_ = ChunkPlace::kBeforeIdat;
    if (chunk->name == kIdat) place_ = ChunkPlace::kAfterIdat;
    if (chunk->name == kIend) done_ = true;
    return true;
  }

  // Whether the walk ended on a chunk that does not fit the file, rather
  // than at IEND or the file's end.
  bool Cut() const { return cut_; }
  // Whether it ended on a length field over kMaxChunkLength.
  bool BadLength() const { return badLength_; }
  // Where the next chunk would start.
  size_t Offset() const { return at_; }

 private:
  bool Stop(bool cut = false) {
    if (!done_) cut_ = cut || at_ < length_;
    done_ = true;
    return false;
  }

  const uint8_t* bytes_;
  size_t length_;
  size_t at_;
  ChunkPlace place_ = ChunkPlace::kBeforePlte;
  bool done_ = false;
  bool cut_ = false;
  bool badLength_ = false;
};

}  // namespace pngmill

#endif  // PNGMILL_DECODE_CHUNK_WALK_H_
