// strip_index: the stRP chunk, where the parallel encoder records the strips
// its image data is made of, so that a decoder can inflate and unfilter them
// on separate threads.
//
// The name: s lower-case, ancillary (any decoder may skip it); t lower-case,
// private; R upper-case, as the format's reserved bit must be; P upper-case,
// not safe to copy (an editor that changes the image data, or re-compresses
// it, must drop it).
//
// Its data, all numbers 4-byte big-endian:
//   count                  strips, at least 2
//   count times:
//     offset               where the strip's DEFLATE data starts, in bytes
//                          from the first byte of the zlib stream (the first
//                          IDAT's first data byte); the first strip's is 2,
//                          just past the zlib header
//     firstRow, rowCount   the image rows the strip holds, each strip's
//                          starting where the one before ended, the first at
//                          row 0, the last ending at the image's height
// so 4 + 12 * count bytes. A strip ends where the next one starts (the last
// one at the Adler-32, 4 bytes before the stream's end). Each strip's data
// starts on a byte boundary at a block header, with an empty window (no
// distance reaches back into another strip), every strip but the last ends
// with an empty non-final stored block, and the first row of every strip
// but the first is filtered None or Sub, which do not look at the row above.
// Only non-interlaced images carry the chunk, before the first IDAT.
//
// Nothing of the chunk is trusted: a decoder that uses it checks every
// strip against the stream and decodes the usual way where anything does not
// hold (decode/engine/parallel.h).
//
// Header-only and engine-free: the encoder writes it, the decode engine reads
// it, and the chunk keepers leave it out of what they pass on.
#ifndef PNGMILL_DECODE_STRIP_INDEX_H_
#define PNGMILL_DECODE_STRIP_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/chunk_walk.h"

namespace pngmill {

constexpr uint32_t kStrp = ChunkName("stRP");

struct StripEntry {
  uint32_t offset;
  uint32_t firstRow;
  uint32_t rowCount;
};

// Most strips an index may list (the encoder's own limit, strips.h).
constexpr uint32_t kMaxIndexedStrips = 65536;

// The chunk's data for `strips`.
inline std::vector<uint8_t> StripIndexData(const std::vector<StripEntry>& strips) {
  std::vector<uint8_t> data;
  data.reserve(4 + 12 * strips.size());
  auto put = [&data](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      data.push_back(static_cast<uint8_t>(value >> shift));
  };
  put(static_cast<uint32_t>(strips.size()));
  for (const StripEntry& strip : strips) {
    put(strip.offset);
    put(strip.firstRow);
    put(strip.rowCount);
  }
  return data;
}

// Reads the chunk's data for an image of `height` rows into *strips: false
// unless the layout above holds (a count of at least 2 that fits the data
// exactly, offsets rising from 2, row ranges that follow one another from 0
// to `height`). Says nothing about the stream itself.
inline bool ReadStripIndex(const uint8_t* data, size_t length, uint32_t height,
                           std::vector<StripEntry>* strips) {
  if (length < 4) return false;
  const uint32_t count = Be32(data);
  if (count < 2 || count > kMaxIndexedStrips || length != 4 + size_t{count} * 12) return false;
  strips->resize(count);
  uint64_t row = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* p = data + 4 + size_t{i} * 12;
    StripEntry& strip = (*strips)[i];
    strip = StripEntry{Be32(p), Be32(p + 4), Be32(p + 8)};
    const bool rises = i == 0 ? strip.offset == 2 : strip.offset > (*strips)[i - 1].offset;
    if (!rises || strip.firstRow != row || strip.rowCount == 0) {
      return false;
    }
    row += strip.rowCount;
  }
  return row == height;
}

}  // namespace pngmill

#endif  // PNGMILL_DECODE_STRIP_INDEX_H_
