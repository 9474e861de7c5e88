#include "encode/strips.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace pngmill {

const char kStripsFailed[] = "Error encoding PNG.";
const char kStripsTooLarge[] = "The PNG file would be longer than 1073741823 bytes.";

namespace {

// ---- Walking DEFLATE blocks ----
// Only ever run on libdeflate's own output, but written as if the data were
// hostile: reads never leave the data (bits past its end read as 0, and the
// walk fails once it is past the end), and every code is checked before a
// table is built. Nothing is decoded that skipping does not need: a table
// entry says how many bits a symbol takes together with its extra bits, and
// whether a distance follows.

constexpr unsigned kTableBits = 11;  // first-level lookup; longer codes take the slow path
constexpr unsigned kMaxCodeBits = 15;

// Table entry: bits 0-4 the bits to skip (the code and any extra bits),
// bits 5-6 what the symbol is.
constexpr uint32_t kSkipMask = 31;
constexpr uint32_t kLiteral = 0 << 5;
constexpr uint32_t kLength = 1 << 5;  // a distance code follows
constexpr uint32_t kEndOfBlock = 2 << 5;
constexpr uint32_t kSlowPath = 3 << 5;  // a longer code, or one that must fail
constexpr uint32_t kKindMask = 3 << 5;

constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

inline unsigned DistanceExtraBits(unsigned symbol) { return symbol < 4 ? 0 : symbol / 2 - 1; }

// DEFLATE's bit order (low bit of each byte first) through a 64-bit buffer.
class BitReader {
 public:
  BitReader() : BitReader(nullptr, 0) {}
  BitReader(const uint8_t* data, size_t size) : start_(data), next_(data), end_(data + size) {}

  // Leaves at least 56 bits in the buffer: enough for a length code, its
  // extra bits, a distance code and its extra bits together.
  void Refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, 8);  // DEFLATE's byte order: little-endian hosts only
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      uint64_t byte = 0;
      if (next_ < end_) {
        byte = *next_++;
      } else {
        ++padding_;
      }
      buffer_ |= byte << count_;
      count_ += 8;
    }
  }
  bool Holds(unsigned n) const { return count_ >= n; }
  // More than 8 bytes of zeros fed past the end: no valid walk gets there.
  bool Exhausted() const { return padding_ > 8; }

  uint32_t Peek(unsigned n) const {
    return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << n) - 1));
  }
  void Skip(unsigned n) {  // n at most the bits in the buffer
    buffer_ >>= n;
    count_ -= n;
  }
  uint32_t Read(unsigned n) {  // n at most 32
    if (count_ < n) Refill();
    const uint32_t bits = Peek(n);
    Skip(n);
    return bits;
  }
  uint64_t Position() const {
    return (static_cast<uint64_t>(next_ - start_) + padding_) * 8 - count_;
  }
  // Moves to a byte boundary at `bit` (from the start); false past the end.
  bool SeekToByte(uint64_t bit) {
    if (bit > static_cast<uint64_t>(end_ - start_) * 8 || (bit & 7) != 0) return false;
    next_ = start_ + bit / 8;
    buffer_ = 0;
    count_ = 0;
    padding_ = 0;
    return true;
  }

 private:
  const uint8_t* start_;
  const uint8_t* next_;
  const uint8_t* end_;
  uint64_t buffer_ = 0;
  unsigned count_ = 0;
  uint64_t padding_ = 0;
};

// A canonical Huffman code of a block: the first-level table, and for
// longer codes the first code, count and sorted symbols of each length.
class HuffmanCode {
 public:
  // literalCode: entries for the literal/length alphabet, else distances.
  // False for an over-subscribed code. Incomplete codes are allowed (a
  // distance code of one symbol is); their unused codes fail when met.
  bool Build(const uint8_t* lengths, unsigned n, bool literalCode) {
    uint16_t count[kMaxCodeBits + 1] = {0};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    uint16_t offset = 0;
    uint32_t code = 0;
    uint32_t next[kMaxCodeBits + 1];
    uint16_t place[kMaxCodeBits + 1];
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      code = (code + count[len - 1]) << 1;
      first_[len] = code;
      next[len] = code;
      count_[len] = count[len];
      offset_[len] = offset;
      place[len] = offset;
      offset = static_cast<uint16_t>(offset + count[len]);
    }
    for (uint32_t& entry : table_) entry = kSlowPath;
    for (unsigned s = 0; s < n; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      symbols_[place[len]++] = static_cast<uint16_t>(s);
      const uint32_t value = next[len]++;
      if (len > kTableBits) continue;
      uint32_t entry;
      if (literalCode) {
        if (s < 256) {
          entry = kLiteral | len;
        } else if (s == 256) {
          entry = kEndOfBlock | len;
        } else if (s <= 285) {
          entry = kLength | (len + kLengthExtraBits[s - 257]);
        } else {
          entry = kSlowPath;
        }
      } else {
        entry = s <= 29 ? (len + DistanceExtraBits(s)) : kSlowPath;
      }
      // Codes are sent high bit first; the table is indexed low bit first.
      const uint32_t reversed = Reverse(value, len);
      for (uint32_t i = reversed; i < (1u << kTableBits); i += 1u << len) table_[i] = entry;
    }
    return true;
  }

  uint32_t Lookup(const BitReader& bits) const { return table_[bits.Peek(kTableBits)]; }

  // A code longer than the table, found by comparing the next 15 bits (as
  // peeked) with the first code of each longer length. Gives the symbol and
  // its code length, or -1 if no code fits.
  int DecodeSlow(uint32_t peeked, unsigned* length) const {
    const uint32_t reversed = Reverse(peeked, kMaxCodeBits);
    for (unsigned len = kTableBits + 1; len <= kMaxCodeBits; ++len) {
      const uint32_t code = reversed >> (kMaxCodeBits - len);
      if (code >= first_[len] && code - first_[len] < count_[len]) {
        *length = len;
        return symbols_[offset_[len] + code - first_[len]];
      }
    }
    return -1;
  }

  // Any code, one bit at a time; for the code-length code, used a few
  // hundred times a block.
  int DecodeAny(BitReader* bits) const {
    uint32_t code = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      code |= bits->Read(1);
      if (code >= first_[len] && code - first_[len] < count_[len]) {
        return symbols_[offset_[len] + code - first_[len]];
      }
      code <<= 1;
    }
    return -1;
  }

 private:
  static uint32_t Reverse(uint32_t value, unsigned len) {
    uint32_t reversed = 0;
    for (unsigned b = 0; b < len; ++b) reversed |= ((value >> b) & 1u) << (len - 1 - b);
    return reversed;
  }

  uint32_t table_[1u << kTableBits];
  uint32_t first_[kMaxCodeBits + 1];
  uint16_t count_[kMaxCodeBits + 1];
  uint16_t offset_[kMaxCodeBits + 1];
  uint16_t symbols_[288];
};

struct BlockCodes {
  HuffmanCode literals;
  HuffmanCode distances;
};

bool BuildFixedCodes(BlockCodes* codes) {
  uint8_t lengths[288 + 32];
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, 9, 112);
  std::memset(lengths + 256, 7, 24);
  std::memset(lengths + 280, 8, 8);
  std::memset(lengths + 288, 5, 32);
  return codes->literals.Build(lengths, 288, true) &&
         codes->distances.Build(lengths + 288, 32, false);
}

bool ReadDynamicCodes(BitReader* bits, BlockCodes* codes) {
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  const unsigned literalCount = bits->Read(5) + 257;
  const unsigned distanceCount = bits->Read(5) + 1;
  const unsigned lengthCodeCount = bits->Read(4) + 4;
  if (literalCount > 286 || distanceCount > 30) return false;
  uint8_t lengthLengths[19] = {0};
  for (unsigned i = 0; i < lengthCodeCount; ++i) {
    lengthLengths[kOrder[i]] = static_cast<uint8_t>(bits->Read(3));
  }
  HuffmanCode lengthCode;
  if (!lengthCode.Build(lengthLengths, 19, false)) return false;
  uint8_t lengths[286 + 30];
  const unsigned total = literalCount + distanceCount;
  unsigned i = 0;
  while (i < total) {
    if (bits->Exhausted()) return false;
    const int symbol = lengthCode.DecodeAny(bits);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    unsigned repeat;
    uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + bits->Read(2);
    } else if (symbol == 17) {
      repeat = 3 + bits->Read(3);
    } else {
      repeat = 11 + bits->Read(7);
    }
    if (repeat > total - i) return false;
    std::memset(lengths + i, value, repeat);
    i += repeat;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return codes->literals.Build(lengths, literalCount, true) &&
         codes->distances.Build(lengths + literalCount, distanceCount, false);
}

// Skips one symbol (with a distance after a length): 0, or 1 at the
// end-of-block, or -1 for bad data. Inlined into the loops below, which keep
// the bit buffer in registers.
__attribute__((always_inline)) inline int SkipSymbol(BitReader& bits, const BlockCodes& codes) {
  // A length, its extra bits, a distance and its extra bits take at most
  // 48 bits. Refilling only below that keeps the refill's load (whose
  // address depends on the bits used) off most symbols' critical path.
  if (!bits.Holds(48)) {
    bits.Refill();
    if (bits.Exhausted()) return -1;
  }
  uint32_t entry = codes.literals.Lookup(bits);
  if ((entry & kKindMask) == kSlowPath) {
    unsigned length = 0;
    const int symbol = codes.literals.DecodeSlow(bits.Peek(kMaxCodeBits), &length);
    if (symbol < 0 || symbol > 285) return -1;
    bits.Skip(length);
    if (symbol < 256) return 0;
    if (symbol == 256) return 1;
    entry = kLength | kLengthExtraBits[symbol - 257];
  }
  bits.Skip(entry & kSkipMask);
  const uint32_t kind = entry & kKindMask;
  if (kind == kLiteral) return 0;
  if (kind == kEndOfBlock) return 1;
  // At most 20 of the 56 bits are gone: the distance fits without a refill.
  const uint32_t distance = codes.distances.Lookup(bits);
  if ((distance & kKindMask) == kSlowPath) {
    unsigned length = 0;
    const int symbol = codes.distances.DecodeSlow(bits.Peek(kMaxCodeBits), &length);
    if (symbol < 0 || symbol > 29) return -1;
    bits.Skip(length + DistanceExtraBits(static_cast<unsigned>(symbol)));
  } else {
    bits.Skip(distance & kSkipMask);
  }
  return 0;
}

const BlockCodes& FixedCodes() {
  // Built once, the first time a walk meets a fixed-code block.
  static const BlockCodes* const fixed = [] {
    static BlockCodes codes;
    BuildFixedCodes(&codes);
    return &codes;
  }();
  return *fixed;
}

// One walk through a DEFLATE stream, block by block.
struct Walk {
  enum State { kInBlock, kDone, kFailed };

  Walk(const uint8_t* data, size_t size, BlockCodes* storage)
      : bits(data, size), bitSize(uint64_t{size} * 8), dynamic(storage) {}

  // Reads block headers, skipping stored blocks, until the symbols of a
  // Huffman block come next, the final block has ended, or the data is bad.
  void EnterBlock() {
    for (;;) {
      if (bits.Exhausted() || bits.Position() > bitSize) {
        state = kFailed;
        return;
      }
      header = bits.Position();
      final = bits.Read(1) != 0;
      const uint32_t type = bits.Read(2);
      if (type == 0) {
        bits.Skip(static_cast<unsigned>((8 - (bits.Position() & 7)) & 7));
        const uint32_t length = bits.Read(16);
        const uint32_t check = bits.Read(16);
        if ((length ^ check) != 0xFFFF ||
            !bits.SeekToByte(bits.Position() + uint64_t{length} * 8)) {
          state = kFailed;
          return;
        }
        if (final) {
          end = bits.Position();
          state = kDone;
          return;
        }
        continue;
      }
      if (type == 1) {
        codes = &FixedCodes();
      } else if (type == 2 && ReadDynamicCodes(&bits, dynamic)) {
        codes = dynamic;
      } else {
        state = kFailed;
        return;
      }
      state = kInBlock;
      return;
    }
  }

  // After a step: 1 ends the block, -1 fails the walk.
  void AfterStep(int step) {
    if (step < 0 || bits.Position() > bitSize) {
      state = kFailed;
    } else if (step > 0 && final) {
      end = bits.Position();
      state = kDone;
    } else if (step > 0) {
      EnterBlock();
    }
  }

  // Walks on to the end.
  void Run() {
    while (state == kInBlock) {
      BitReader local = bits;
      const BlockCodes& blockCodes = *codes;
      int step;
      do {
        step = SkipSymbol(local, blockCodes);
      } while (step == 0);
      bits = local;
      AfterStep(step);
    }
  }

  BitReader bits;
  uint64_t bitSize;
  BlockCodes* dynamic;
  const BlockCodes* codes = nullptr;
  uint64_t header = 0;
  uint64_t end = 0;
  bool final = false;
  State state = kFailed;
};

// ---- Stored blocks (level 0) ----

constexpr size_t kStoredMax = 65535;

size_t StoredSize(uint64_t n) {
  const uint64_t blocks = n == 0 ? 1 : (n + kStoredMax - 1) / kStoredMax;
  return static_cast<size_t>(n + 5 * blocks);
}

// Writes n bytes as stored blocks into out (StoredSize(n) bytes); only the
// last block of the last strip is final. Byte aligned by construction.
void WriteStored(const uint8_t* data, size_t n, bool last, uint8_t* out) {
  size_t done = 0;
  do {
    const size_t length = std::min(kStoredMax, n - done);
    const bool final = last && done + length == n;
    out[0] = final ? 1 : 0;
    out[1] = static_cast<uint8_t>(length);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(~length);
    out[4] = static_cast<uint8_t>(~length >> 8);
    std::memcpy(out + 5, data + done, length);
    out += 5 + length;
    done += length;
  } while (done < n);
}

// ---- Strip work ----

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Filters the strip's rows into `out` (filteredBytes bytes).
void FilterStrip(const StripPlan& plan, const Strip& strip, bool restart, uint8_t* out) {
  const ImageDataInput& input = plan.input;
  // The block holding the strip's first row.
  size_t block = static_cast<size_t>(
      std::upper_bound(plan.blockStarts.begin(), plan.blockStarts.end(), strip.firstRow) -
      plan.blockStarts.begin() - 1);
  uint64_t row = strip.firstRow - plan.blockStarts[block];
  // Rows that are converted first go through two scratch rows: the current
  // one and the one above (converted too: filters see what the file holds).
  const bool convert = input.transform != nullptr || input.lastByteMask != 0xFF;
  auto converted = [&input](const uint8_t* in, uint8_t* out, size_t n) {
    if (input.transform != nullptr) {
      input.transform(in, out, n);
    } else {
      std::memcpy(out, in, n);
    }
    out[n - 1] &= input.lastByteMask;
  };
  std::vector<uint8_t> current, above;
  for (uint64_t done = 0; done < strip.rowCount;) {
    const RowBlock& rows = input.blocks[block];
    RowFilter filter(*input.kernels, input.filters, rows.rowBytes, input.step);
    std::unique_ptr<RowFilter> first;
    if (restart && done == 0) {
      first.reset(new RowFilter(*input.kernels, input.filters & (kFilterBitNone | kFilterBitSub),
                                rows.rowBytes, input.step));
    }
    if (convert) {
      current.resize(rows.rowBytes);
      above.resize(rows.rowBytes);
    }
    const uint8_t* prev = nullptr;
    if (row > 0) {
      prev = rows.rows + (row - 1) * rows.stride;
      if (convert) {
        converted(prev, above.data(), rows.rowBytes);
        prev = above.data();
      }
    }
    for (; row < rows.rowCount && done < strip.rowCount; ++row, ++done) {
      const uint8_t* source = rows.rows + row * rows.stride;
      if (convert) {
        converted(source, current.data(), rows.rowBytes);
        source = current.data();
      }
      if (first != nullptr && done == 0) {
        first->Filter(source, nullptr, out);
      } else {
        filter.Filter(source, prev, out);
      }
      out += rows.rowBytes + 1;
      if (convert) {
        current.swap(above);
        prev = above.data();
      } else {
        prev = source;
      }
    }
    ++block;
    row = 0;
  }
}

// Makes one of libdeflate's streams joinable (see strips.h), given where its
// final block starts and ends. `data` has room for 5 more bytes past
// `*size`.
bool MakeJoinable(uint8_t* data, size_t* size, uint64_t header, uint64_t end) {
  // The walk must account for every byte libdeflate wrote, padding aside.
  if ((end + 7) / 8 != *size) return false;
  data[header >> 3] &= static_cast<uint8_t>(~(1u << (header & 7)));
  // Clear the padding (libdeflate writes zeros there, but the empty block's
  // header bits must be zero whatever it wrote).
  if ((end & 7) != 0) data[end >> 3] &= static_cast<uint8_t>((1u << (end & 7)) - 1);
  // The empty stored block: BFINAL 0 and BTYPE 00 take 3 bits after `end`;
  // if the padding lacks them, they spill into one more byte.
  const uint64_t afterHeader = end + 3;
  size_t n = static_cast<size_t>((afterHeader + 7) / 8);
  if (n > *size) data[*size] = 0;
  data[n] = 0x00;
  data[n + 1] = 0x00;
  data[n + 2] = 0xFF;
  data[n + 3] = 0xFF;
  *size = n + 4;
  return true;
}

// libdeflate's compression of a strip, made joinable unless it is the last.
// Throws std::bad_alloc; false if libdeflate or the walk failed. A strip is
// compressed whole: cutting it in two so that the halves' walks could run
// together (tried) saved no measurable time, the walk taking a twelfth of
// libdeflate's time at level 6, and cost one more window restart a strip.
bool DeflateStrip(libdeflate_compressor* compressor, const std::vector<uint8_t>& filtered,
                  bool last, std::vector<uint8_t>* out) {
  return DeflateJoinable(compressor, filtered.data(), filtered.size(), last, out);
}

}  // namespace

size_t JoinableBound(libdeflate_compressor* compressor, size_t n) {
  // 5 more for the empty stored block that makes the strip joinable.
  return libdeflate_deflate_compress_bound(compressor, n) + 5;
}

size_t DeflateJoinable(libdeflate_compressor* compressor, const uint8_t* data, size_t n, bool last,
                       uint8_t* out, size_t room) {
  if (room < 5) return 0;
  size_t size = libdeflate_deflate_compress(compressor, data, n, out, room - 5);
  if (size == 0) return 0;
  if (!last) {
    uint64_t header = 0, end = 0;
    if (!FindFinalBlock(out, size, &header, &end) || !MakeJoinable(out, &size, header, end)) {
      return 0;
    }
  }
  return size;
}

bool DeflateJoinable(libdeflate_compressor* compressor, const uint8_t* data, size_t n, bool last,
                     std::vector<uint8_t>* out) {
  out->resize(JoinableBound(compressor, n));
  const size_t size = DeflateJoinable(compressor, data, n, last, out->data(), out->size());
  if (size == 0) return false;
  out->resize(size);
  return true;
}

bool FindFinalBlock(const uint8_t* data, size_t size, uint64_t* headerBit, uint64_t* endBit) {
  // The codes of a dynamic block: about 17 KiB, so on the heap.
  std::unique_ptr<BlockCodes> codes(new (std::nothrow) BlockCodes);
  if (codes == nullptr) return false;
  Walk walk(data, size, codes.get());
  walk.EnterBlock();
  walk.Run();
  if (walk.state != Walk::kDone) return false;
  *headerBit = walk.header;
  *endBit = walk.end;
  return true;
}

uint64_t StripBytesFor(uint64_t filteredBytes) {
  const uint64_t share = filteredBytes / kShareStrips + (filteredBytes % kShareStrips != 0);
  return std::min(kLongStripBytes, std::max(kStripBytes, share));
}

StripPlan PlanStrips(const ImageDataInput& input) {
  if (input.level < 0 || input.level > kMaxStripLevel || input.step < 1 || input.step > 8 ||
      (input.restartStrips && (input.filters & (kFilterBitNone | kFilterBitSub)) == 0)) {
    throw kStripsFailed;
  }
  try {
    StripPlan plan;
    plan.input = input;
    plan.input.blocks.clear();
    if (plan.input.kernels == nullptr) plan.input.kernels = &FastFilterKernels();
    for (const RowBlock& block : input.blocks) {
      if (block.rowCount == 0 || block.rowBytes == 0) continue;
      if (block.rows == nullptr || block.stride < block.rowBytes) throw kStripsFailed;
      plan.input.blocks.push_back(block);
    }
    uint64_t rowsSoFar = 0;
    for (const RowBlock& block : plan.input.blocks) {
      plan.blockStarts.push_back(rowsSoFar);
      rowsSoFar += block.rowCount;
      plan.filteredBytes += uint64_t{block.rowCount} * (block.rowBytes + 1);
    }
    const uint64_t least =
        input.stripBytes != 0 ? input.stripBytes : StripBytesFor(plan.filteredBytes);
    // Huge images get longer strips rather than an ever longer plan.
    const uint64_t target = std::max(least, (plan.filteredBytes + kMaxStrips - 1) / kMaxStrips);
    Strip strip{0, 0, 0};
    uint64_t row = 0;
    for (const RowBlock& block : plan.input.blocks) {
      const uint64_t rowSize = block.rowBytes + 1;
      uint64_t left = block.rowCount;
      while (left > 0) {
        // Whole rows up to the target, at least one.
        const uint64_t room = strip.filteredBytes < target ? target - strip.filteredBytes : 0;
        uint64_t take = std::min(left, std::max<uint64_t>(1, (room + rowSize - 1) / rowSize));
        strip.rowCount += take;
        strip.filteredBytes += take * rowSize;
        row += take;
        left -= take;
        if (strip.filteredBytes >= target) {
          plan.strips.push_back(strip);
          strip = Strip{row, 0, 0};
        }
      }
    }
    if (strip.rowCount > 0 || plan.strips.empty()) plan.strips.push_back(strip);
    if (input.restartStrips) {
      const size_t runs = (plan.strips.size() + kRestartRuns - 1) / kRestartRuns;
      plan.restartEvery = static_cast<size_t>(
          std::max<uint64_t>(1, std::min<uint64_t>(runs, kRestartRunBytes / target)));
    }
    return plan;
  } catch (const std::bad_alloc&) {
    throw kStripsFailed;
  }
}

StripResult CompressStrip(const StripPlan& plan, size_t index) noexcept {
  StripResult result;
  if (index >= plan.strips.size()) {
    result.failure = kStripsFailed;
    return result;
  }
  const Strip& strip = plan.strips[index];
  const bool last = index + 1 == plan.strips.size();
  try {
    std::vector<uint8_t> filtered(static_cast<size_t>(strip.filteredBytes));
    const bool restart = plan.input.restartStrips && plan.restartEvery != 0 && index > 0 &&
                         index % plan.restartEvery == 0;
    FilterStrip(plan, strip, restart, filtered.data());
    result.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
    if (plan.input.level == 0) {
      result.deflate.resize(StoredSize(filtered.size()));
      WriteStored(filtered.data(), filtered.size(), last, result.deflate.data());
      return result;
    }
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(plan.input.level));
    if (compressor == nullptr) throw std::bad_alloc();
    StripCoder coder = plan.input.coder;
    if (coder == StripCoder::kChoose) {
      coder =
          ChooseStripCoder(compressor.get(), plan.input.level, filtered.data(), filtered.size());
    }
    const bool done =
        coder == StripCoder::kLibdeflate
            ? DeflateStrip(compressor.get(), filtered, last, &result.deflate)
            : ZlibJoinable(coder, filtered.data(), filtered.size(), last, &result.deflate);
    if (!done) {
      result.deflate = std::vector<uint8_t>();
      result.failure = kStripsFailed;
      return result;
    }
    result.deflate.shrink_to_fit();
  } catch (...) {
    result.deflate = std::vector<uint8_t>();
    result.failure = kStripsFailed;
  }
  return result;
}

std::vector<uint8_t> JoinStrips(const StripPlan& plan, std::vector<StripResult>* results,
                                uint64_t maxBytes) {
  if (results->size() != plan.strips.size()) throw kStripsFailed;
  uint64_t total = 2 + 4;  // zlib header and Adler-32
  for (const StripResult& result : *results) {
    if (result.failure != nullptr) throw result.failure;
    total += result.deflate.size();
  }
  if (total > maxBytes) throw kStripsTooLarge;
  std::vector<uint8_t> stream;
  try {
    stream.reserve(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    throw kStripsFailed;
  }
  // CMF: deflate, 32 KiB window. FLG: the level hint zlib itself writes
  // (0 fastest ... 3 smallest), plus the check bits that make the pair a
  // multiple of 31.
  const int level = plan.input.level;
  const unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const unsigned cmf = 0x78;
  unsigned flg = hint << 6;
  flg += 31 - (cmf * 256 + flg) % 31;
  stream.push_back(static_cast<uint8_t>(cmf));
  stream.push_back(static_cast<uint8_t>(flg));
  uint32_t adler = 1;
  for (size_t i = 0; i < results->size(); ++i) {
    StripResult& result = (*results)[i];
    stream.insert(stream.end(), result.deflate.begin(), result.deflate.end());
    adler = static_cast<uint32_t>(
        adler32_combine(adler, result.adler, static_cast<z_off_t>(plan.strips[i].filteredBytes)));
    result.deflate = std::vector<uint8_t>();
  }
  for (int shift = 24; shift >= 0; shift -= 8)
    stream.push_back(static_cast<uint8_t>(adler >> shift));
  return stream;
}

std::vector<StripResult> RunStrips(const StripPlan& plan, unsigned threads) noexcept {
  std::vector<StripResult> results;
  try {
    results.resize(plan.strips.size());
  } catch (...) {
    return std::vector<StripResult>();
  }
  std::atomic<size_t> next{0};
  auto work = [&plan, &results, &next]() {
    for (size_t i = next++; i < plan.strips.size(); i = next++) results[i] = CompressStrip(plan, i);
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min<size_t>(threads > 0 ? threads - 1 : 0, plan.strips.size() - 1);
  try {
    helpers.reserve(wanted);
    for (size_t i = 0; i < wanted; ++i) helpers.emplace_back(work);
  } catch (...) {
    // No more threads to be had: those running and this one do the rest.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return results;
}

std::vector<uint8_t> CompressImageData(const ImageDataInput& input, unsigned threads,
                                       uint64_t maxBytes) {
  const StripPlan plan = PlanStrips(input);
  std::vector<StripResult> results = RunStrips(plan, threads);
  return JoinStrips(plan, &results, maxBytes);
}

}  // namespace pngmill
