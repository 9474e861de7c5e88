#include "encode/strip_coder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <new>

namespace pngmill {

namespace {

// The level only matters to zlib's matching coders; Z_RLE and
// Z_HUFFMAN_ONLY run the same code at every level but 0.
constexpr int kZlibLevel = 6;
// Raw DEFLATE (no zlib header or Adler-32) with the usual 32 KiB window.
constexpr int kRawWindowBits = -15;
// memLevel 9 gathers twice zlib's default symbols into a block before it
// emits one: fewer code tables, 0.3 % smaller on photographs.
constexpr int kMemLevel = 9;

// Compresses n bytes at `data` into out[0 .. room) with one zlib stream:
// the size written, 0 on failure (zlib's allocation included).
size_t ZlibDeflate(int strategy, const uint8_t* data, size_t n, bool last, uint8_t* out,
                   size_t room) {
  if (n > kCoderMaxStrip || room > kCoderMaxStrip * 2) return 0;  // zlib counts in uInt
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (deflateInit2(&stream, kZlibLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, strategy) != Z_OK) {
    return 0;
  }
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(n);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(room);
  const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  // Out of room shows as input left, or as a flush that did not end: a sync
  // flush is complete only if it left room unused.
  const bool done = stream.avail_in == 0 &&
                    (last ? status == Z_STREAM_END : status == Z_OK && stream.avail_out != 0);
  const size_t written = done ? static_cast<size_t>(stream.total_out) : 0;
  deflateEnd(&stream);
  return written;
}

// Room enough for ZlibDeflate of n bytes: zlib's bound for a finished
// stream, plus a sync flush's empty stored block (5 bytes) and a spare.
size_t ZlibRoom(size_t n) { return static_cast<size_t>(compressBound(static_cast<uLong>(n))) + 16; }

int StrategyOf(StripCoder coder) { return coder == StripCoder::kRuns ? Z_RLE : Z_HUFFMAN_ONLY; }

}  // namespace

StripCoder ChooseStripCoder(libdeflate_compressor* compressor, int level, const uint8_t* data,
                            size_t n) noexcept {
  if (level < kCoderChoiceLevel || n < kCoderSampleMinStrip || n > kCoderMaxStrip) {
    return StripCoder::kLibdeflate;
  }
  const uint8_t* sample = data + (n - kCoderSampleBytes) / 2;
  std::vector<uint8_t> out;
  try {
    const size_t bound = libdeflate_deflate_compress_bound(compressor, kCoderSampleBytes);
    const size_t room = ZlibRoom(kCoderSampleBytes);
    out.resize(bound > room ? bound : room);
  } catch (...) {
    return StripCoder::kLibdeflate;
  }
  // Ties go to libdeflate, then to runs.
  StripCoder best = StripCoder::kLibdeflate;
  size_t least =
      libdeflate_deflate_compress(compressor, sample, kCoderSampleBytes, out.data(), out.size());
  if (least == 0) least = SIZE_MAX;
  for (StripCoder coder : {StripCoder::kRuns, StripCoder::kLiterals}) {
    const size_t size =
        ZlibDeflate(StrategyOf(coder), sample, kCoderSampleBytes, true, out.data(), out.size());
    if (size != 0 && size < least) {
      least = size;
      best = coder;
    }
  }
  return best;
}

bool ZlibJoinable(StripCoder coder, const uint8_t* data, size_t n, bool last,
                  std::vector<uint8_t>* out) {
  out->resize(ZlibRoom(n));
  const size_t size = ZlibDeflate(StrategyOf(coder), data, n, last, out->data(), out->size());
  if (size == 0) return false;
  out->resize(size);
  return true;
}

}  // namespace pngmill
