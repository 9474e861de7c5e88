// Deflate streams written bit by bit, for the header fields and codes no
// encoder writes: shared by the engine's tests and the strip decode's.
#ifndef PNGMILL_TEST_NATIVE_DEFLATE_BLOCKS_H_
#define PNGMILL_TEST_NATIVE_DEFLATE_BLOCKS_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deflate_blocks {

using Bytes = std::vector<uint8_t>;

class BitWriter {
 public:
  void Put(uint32_t value, unsigned bits) {  // a field, low bit first
    for (unsigned i = 0; i < bits; i++) Bit((value >> i) & 1);
  }
  void Code(uint32_t code, unsigned bits) {  // a Huffman code, high bit first
    for (unsigned i = bits; i-- > 0;) Bit((code >> i) & 1);
  }
  // The stream with its zlib header and the Adler-32 of `rows`.
  Bytes Zlib(const Bytes& rows) const {
    Bytes out = {0x78, 0x01};
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    uint32_t adler = static_cast<uint32_t>(adler32(1, rows.data(), static_cast<uInt>(rows.size())));
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(adler >> shift));
    return out;
  }

 private:
  void Bit(unsigned bit) {
    if (used_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>(bit << (used_ % 8));
    used_++;
  }
  Bytes bytes_;
  size_t used_ = 0;
};

// One final dynamic block of `literals` (bytes) that counts `litlenCodes`
// literal/length and `distanceCodes` distance codes: literals 0 to 253 of 8
// bits, 254, 255, the end of the block and the last code counted of 9, one
// distance code of 1 bit, every length written out (code-length codes 0, 1, 8
// and 9 of 2 bits each).
inline Bytes DynamicBlock(unsigned litlenCodes, unsigned distanceCodes, const Bytes& literals) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(2, 2);
  w.Put(litlenCodes - 257, 5);
  w.Put(distanceCodes - 1, 5);
  w.Put(19 - 4, 4);
  static const unsigned kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
  for (unsigned symbol : kOrder)
    w.Put(symbol == 0 || symbol == 1 || symbol == 8 || symbol == 9 ? 2 : 0, 3);
  auto length = [&](unsigned bits) {
    w.Code(bits == 0 ? 0 : bits == 1 ? 1 : bits == 8 ? 2 : 3, 2);
  };
  for (unsigned s = 0; s < litlenCodes; s++) {
    length(s < 254 ? 8 : s < 257 || s == litlenCodes - 1 ? 9 : 0);
  }
  for (unsigned s = 0; s < distanceCodes; s++) length(s == 0 ? 1 : 0);
  // Canonical codes: 0 to 253 are 0 to 253 in 8 bits, the 9-bit codes
  // follow from 508.
  for (uint8_t literal : literals) {
    if (literal < 254) {
      w.Code(literal, 8);
    } else {
      w.Code(508 + literal - 254, 9);
    }
  }
  w.Code(510, 9);  // the end of the block
  Bytes rows(literals.begin(), literals.end());
  return w.Zlib(rows);
}

// One final fixed block: the literals, then literal/length code `code` with
// distance 1, then the end of the block. `rows` is what a decoder that took
// the code as a length of 258 would make.
inline Bytes FixedBlockWith(const Bytes& literals, unsigned code, const Bytes& rows) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  for (uint8_t literal : literals) {
    if (literal < 144) {
      w.Code(0x30 + literal, 8);
    } else {
      w.Code(0x190 + literal - 144, 9);
    }
  }
  w.Code(0xC0 + code - 280, 8);
  w.Code(0, 5);
  w.Code(0, 7);
  return w.Zlib(rows);
}

}  // namespace deflate_blocks

#endif  // PNGMILL_TEST_NATIVE_DEFLATE_BLOCKS_H_
