#include "decode/engine/parallel.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "decode/engine/unfilter.h"
#include "decode/engine/whole_inflate.h"
#include "decode/strip_index.h"

namespace pngmill {
namespace engine {

namespace {

// ---- Where a strip ends ----
// libdeflate decodes a stream up to its first final block and says nothing
// of the block boundaries on the way. A strip but the last has no final
// block of its own, so it is decoded with one appended: a final stored block
// of kTailBytes fresh random bytes. The strip's own blocks end where its
// data ends when the decode comes out with exactly its rows and then those
// bytes, the input used to its end. A block that instead ran on past the
// strip's end (as the serial decode would then see it run on into the next
// strip) would have to turn the appended bits into the same random bytes: a
// Huffman block does so only by chance (its codes are fixed by the file, the
// bytes drawn afterwards); a stored block copies the appended block's header
// too, and those kTailHeader bytes are looked for just before the random
// ones. A strip whose own rows end with them merely decodes serially.
constexpr size_t kTailBytes = 32;
constexpr size_t kTailHeader = 5;

uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

uint64_t Seed() {
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the clock alone.
  }
  return seed;
}

// The appended block: its header, then kTailBytes bytes of a stream seeded
// once per process.
void MakeTail(uint8_t* tail) {
  static std::atomic<uint64_t> state{Seed()};
  tail[0] = 1;  // BFINAL 1, BTYPE 00, padding
  tail[1] = kTailBytes & 0xFF;
  tail[2] = kTailBytes >> 8;
  tail[3] = static_cast<uint8_t>(~kTailBytes & 0xFF);
  tail[4] = static_cast<uint8_t>((~kTailBytes >> 8) & 0xFF);
  for (size_t i = 0; i < kTailBytes; i += 8) {
    const uint64_t value = Mix(state.fetch_add(0x9E3779B97F4A7C15u) + 0x9E3779B97F4A7C15u);
    std::memcpy(tail + kTailHeader + i, &value, std::min<size_t>(8, kTailBytes - i));
  }
}

// ---- The stream ----

struct Idat {
  size_t data;     // file offset of the chunk's data
  uint32_t size;   // its length
  uint64_t start;  // stream offset of its first byte
};

// The consecutive IDAT chunks from the first, as the serial decode gathers
// them; false for one that does not fit the file (which that decode leaves
// to zlib). CRCs are checked by the strips.
bool ListIdats(const uint8_t* bytes, size_t length, size_t first, std::vector<Idat>* idats,
               uint64_t* size) {
  size_t position = first;
  uint64_t total = 0;
  ChunkView chunk;
  for (;;) {
    const ChunkHead head = ReadChunkHead(bytes, length, position, &chunk);
    if (head == ChunkHead::kNoHeader || Be32(bytes + position + 4) != kIdat) break;
    if (head == ChunkHead::kBadLength || !ChunkFits(length, chunk)) return false;
    idats->push_back(Idat{position + 8, chunk.length, total});
    total += chunk.length;
    position += size_t{chunk.length} + kChunkOverhead;
  }
  *size = total;
  return !idats->empty();
}

// Copies stream bytes [from, to) out of the chunks.
void CopyStream(const std::vector<Idat>& idats, const uint8_t* bytes, uint64_t from, uint64_t to,
                uint8_t* out) {
  auto chunk = std::upper_bound(idats.begin(), idats.end(), from,
                                [](uint64_t at, const Idat& idat) { return at < idat.start; });
  --chunk;
  while (from < to) {
    const uint64_t skip = from - chunk->start;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk->size - skip, to - from));
    std::memcpy(out, bytes + chunk->data + skip, n);
    out += n;
    from += n;
    ++chunk;
  }
}

// The single stRP chunk before the image data, read for the image's rows.
bool FindIndex(const uint8_t* bytes, size_t length, const WalkResult& walk,
               std::vector<StripEntry>* strips) {
  ChunkWalker walker(bytes, length);
  ChunkView chunk;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  unsigned found = 0;
  while (walker.Next(&chunk) && chunk.offset < walk.firstIdat) {
    if (chunk.name != kStrp) continue;
    if (!chunk.CrcOk()) return false;
    data = chunk.data;
    size = chunk.length;
    found++;
  }
  return found == 1 && ReadStripIndex(data, size, walk.header.height, strips);
}

// ---- One strip ----

struct Job {
  const uint8_t* bytes;
  const std::vector<Idat>* idats;
  const std::vector<StripEntry>* strips;
  uint64_t streamSize;
  size_t rowBytes;
  unsigned bpp;
  uint8_t padMask;
  const uint8_t* zero;  // rowBytes zeros
  uint8_t* image;
  const RowConversion* conversion;  // or none
  uint32_t width;
};

// What one thread holds: a decompressor and a strip's bytes at a time.
struct Worker {
  libdeflate_decompressor* inflater = nullptr;
  std::vector<uint8_t> compressed;
  std::vector<uint8_t> filtered;
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (inflater != nullptr) libdeflate_free_decompressor(inflater);
  }
};

// Rebuilds `rows` filtered rows into `dest`, the first on zeros (the strip's
// first row reads nothing above it, or is the image's first). The padding
// bits of a row's last byte take part in the next row's filter, so they are
// cleared once all the rows are rebuilt.
bool UnfilterStrip(const Job& job, const uint8_t* filtered, uint32_t rows, uint8_t* dest) {
  const size_t rowBytes = job.rowBytes;
  const unsigned bpp = job.bpp;
  const uint8_t* previous = job.zero;
  for (uint32_t y = 0; y < rows; y++) {
    const uint8_t* in = filtered + size_t{y} * (rowBytes + 1);
    uint8_t* out = dest + size_t{y} * rowBytes;
    if (y + 1 < rows && in[0] == in[rowBytes + 1]) {
      if (const PairKernel pair = PairFor(in[0], bpp)) {
        pair(out, in + 1, out + rowBytes, in + rowBytes + 2, previous, rowBytes);
        previous = out + rowBytes;
        y++;
        continue;
      }
    }
    if (!UnfilterRow(in[0], bpp, out, in + 1, previous, rowBytes)) return false;
    previous = out;
  }
  if (job.padMask != 0xFF) {
    for (uint32_t y = 0; y < rows; y++) dest[size_t{y} * rowBytes + rowBytes - 1] &= job.padMask;
  }
  return true;
}

// Rebuilds `rows` filtered rows in place (closed up over their filter
// bytes) a few at a time, each batch converted into `dest` while in cache.
bool ConvertStrip(const Job& job, uint8_t* filtered, uint32_t rows, uint8_t* dest) {
  const size_t rowBytes = job.rowBytes;
  const RowConversion& conversion = *job.conversion;
  RowRebuilder rebuilder(filtered, filtered, rowBytes, rows, job.bpp, job.zero);
  const size_t step = std::max<size_t>(2, (size_t{64} << 10) / (rowBytes + 1)) & ~size_t{1};
  while (rebuilder.rebuilt() < rows) {
    const uint32_t from = rebuilder.rebuilt();
    const bool ok = rebuilder.RebuildTo(static_cast<uint32_t>(std::min<size_t>(rows, from + step)));
    for (uint32_t y = from; y < rebuilder.rebuilt(); y++) {
      conversion.convert(conversion.context, filtered + size_t{y} * rowBytes,
                         dest + size_t{y} * conversion.outRowBytes, job.width);
    }
    if (!ok) return false;
  }
  return true;
}

// Decodes strip `i`: checks the CRCs of the chunks that start in it,
// inflates it, rebuilds its rows in the image. Its Adler-32 into *adler.
bool DecodeStrip(const Job& job, size_t i, Worker* worker, uint32_t* adler) {
  const std::vector<StripEntry>& strips = *job.strips;
  const StripEntry& strip = strips[i];
  const bool last = i + 1 == strips.size();
  const uint64_t from = strip.offset;
  const uint64_t to = last ? job.streamSize - 4 : strips[i + 1].offset;
  const size_t filteredSize = static_cast<size_t>(uint64_t{strip.rowCount} * (job.rowBytes + 1));
  const size_t compressedSize = static_cast<size_t>(to - from);

  const uint64_t low = i == 0 ? 0 : from;
  const uint64_t high = last ? UINT64_MAX : to;
  for (const Idat& idat : *job.idats) {
    if (idat.start < low || idat.start >= high) continue;
    const uint8_t* type = job.bytes + idat.data - 4;
    if (libdeflate_crc32(0, type, size_t{idat.size} + 4) != Be32(type + 4 + idat.size)) {
      return false;
    }
  }

  const size_t tail = last ? 0 : kTailHeader + kTailBytes;
  const size_t room = filteredSize + (last ? 0 : kTailBytes);
  worker->compressed.resize(compressedSize + tail);
  worker->filtered.resize(room);
  uint8_t* in = worker->compressed.data();
  uint8_t* out = worker->filtered.data();
  CopyStream(*job.idats, job.bytes, from, to, in);
  if (!last) MakeTail(in + compressedSize);
  // The inflater the one-thread decode would read the stream with: ISA-L
  // refuses blocks libdeflate reads (whole_inflate.h), and a strip it refuses
  // leaves the verdict to that decode.
  const WholeInflate inflated = InflateRaw(in, compressedSize + tail, out, room);
  if (inflated == WholeInflate::kRefused) return false;
  if (inflated == WholeInflate::kNotTaken) {
    size_t used = 0;
    size_t made = 0;
    if (libdeflate_deflate_decompress_ex(worker->inflater, in, compressedSize + tail, out, room,
                                         &used, &made) != LIBDEFLATE_SUCCESS ||
        used != compressedSize + tail || made != room) {
      return false;
    }
  }
  if (!last) {
    const uint8_t* appended = in + compressedSize;
    if (filteredSize < kTailHeader ||
        std::memcmp(out + filteredSize, appended + kTailHeader, kTailBytes) != 0 ||
        std::memcmp(out + filteredSize - kTailHeader, appended, kTailHeader) == 0) {
      return false;
    }
  }
  // Only None and Sub leave the row above alone.
  if (i > 0 && out[0] > 1) return false;
  *adler = libdeflate_adler32(1, out, filteredSize);
  if (job.conversion == nullptr) {
    return UnfilterStrip(job, out, strip.rowCount,
                         job.image + size_t{strip.firstRow} * job.rowBytes);
  }
  return ConvertStrip(job, out, strip.rowCount,
                      job.image + size_t{strip.firstRow} * job.conversion->outRowBytes);
}

// Helper threads running for all decodes together.
std::atomic<unsigned> helpersBusy{0};

}  // namespace

unsigned TakeHelpers(unsigned wanted, unsigned limit) {
  unsigned busy = helpersBusy.load();
  for (;;) {
    const unsigned free = busy < limit ? limit - busy : 0;
    const unsigned take = std::min(wanted, free);
    if (take == 0 || helpersBusy.compare_exchange_weak(busy, busy + take)) return take;
  }
}

void ReleaseHelpers(unsigned count) { helpersBusy -= count; }

bool HasStripIndex(const uint8_t* bytes, size_t length, const WalkResult& walk) {
  ChunkWalker walker(bytes, length);
  ChunkView chunk;
  unsigned found = 0;
  while (walker.Next(&chunk) && chunk.offset < walk.firstIdat) found += chunk.name == kStrp;
  return found == 1;
}

bool DecodeStrips(const uint8_t* bytes, size_t length, const WalkResult& walk, unsigned threads,
                  uint64_t workingBytes, uint8_t* image, const RowConversion* conversion) {
  const Header& h = walk.header;
  if (h.interlace != 0 || threads < 2) return false;
  try {
    std::vector<StripEntry> strips;
    if (!FindIndex(bytes, length, walk, &strips)) return false;
    std::vector<Idat> idats;
    uint64_t streamSize = 0;
    if (!ListIdats(bytes, length, walk.firstIdat, &idats, &streamSize)) return false;
    // Room for the zlib header, a byte of each strip and the Adler-32.
    if (streamSize < 2 + strips.size() + 4 || strips.back().offset >= streamSize - 4) return false;
    // CM 8, a 32 KiB window, no dictionary, a good check.
    uint8_t header[2];
    CopyStream(idats, bytes, 0, 2, header);
    if (header[0] != 0x78 || (header[1] & 0x20) != 0 || (header[0] * 256u + header[1]) % 31 != 0) {
      return false;
    }
    // Each thread's buffers, sized for the longest strip.
    const uint64_t rowSize = h.rowBytes + 1;
    uint64_t longest = 0;
    uint64_t mostCompressed = 0;
    for (size_t i = 0; i < strips.size(); i++) {
      const uint64_t end = i + 1 < strips.size() ? strips[i + 1].offset : streamSize - 4;
      longest = std::max(longest, strips[i].rowCount * rowSize);
      mostCompressed = std::max<uint64_t>(mostCompressed, end - strips[i].offset);
    }
    // DEFLATE's stored blocks grow data by 5 bytes in 65535; a strip much
    // larger than its rows is no stream this path needs to be fast for.
    if (longest > kParallelMostStripBytes || mostCompressed > longest + longest / 64 + 1024) {
      return false;
    }
    const uint64_t perWorker = 2 * longest + longest / 64 + 1024 + kTailHeader + 2 * kTailBytes;
    const uint64_t affordable = workingBytes / perWorker;
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>({uint64_t{threads}, strips.size(), affordable}));
    if (wanted < 2) return false;
    const HelperLease lease(static_cast<unsigned>(wanted - 1), threads - 1);
    const unsigned taken = lease.taken();
    if (taken == 0) return false;
    const size_t count = size_t{taken} + 1;

    std::vector<uint8_t> zero(static_cast<size_t>(h.rowBytes), 0);
    const unsigned used = static_cast<unsigned>((uint64_t{h.width} * h.bitDepth * h.channels) % 8);
    Job job{bytes,
            &idats,
            &strips,
            streamSize,
            static_cast<size_t>(h.rowBytes),
            (unsigned{h.bitDepth} * h.channels + 7) / 8,
            static_cast<uint8_t>(used == 0 ? 0xFF : 0xFF << (8 - used)),
            zero.data(),
            image,
            conversion,
            h.width};
    std::vector<uint32_t> adlers(strips.size(), 1);
    std::vector<Worker> workers(count);
    for (Worker& worker : workers) {
      worker.inflater = libdeflate_alloc_decompressor();
      if (worker.inflater == nullptr) return false;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&](Worker* worker) {
      try {
        for (size_t i = next++; i < strips.size() && !failed; i = next++) {
          if (!DecodeStrip(job, i, worker, &adlers[i])) failed = true;
        }
      } catch (...) {
        failed = true;
      }
    };
    std::vector<std::thread> helpers;
    try {
      helpers.reserve(count - 1);
      for (size_t t = 1; t < count; t++) helpers.emplace_back(work, &workers[t]);
    } catch (...) {
      // No more threads to be had: those running and this one do the rest.
    }
    work(&workers[0]);
    for (std::thread& helper : helpers) helper.join();
    if (failed) return false;

    uLong adler = adlers[0];
    for (size_t i = 1; i < strips.size(); i++) {
      const z_off_t size = static_cast<z_off_t>(strips[i].rowCount * rowSize);
      adler = adler32_combine(adler, adlers[i], size);
    }
    uint8_t stored[4];
    CopyStream(idats, bytes, streamSize - 4, streamSize, stored);
    return static_cast<uint32_t>(adler) == Be32(stored);
  } catch (...) {
    return false;
  }
}

}  // namespace engine
}  // namespace pngmill
