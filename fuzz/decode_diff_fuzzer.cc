// sources: src/decode/engine/chunks.cc src/decode/engine/text.cc src/decode/engine/unfilter.cc src/decode/engine/unfilter_neon.cc src/decode/engine/fast_read.cc src/decode/engine/overlap.cc src/decode/engine/whole_inflate.cc src/decode/engine/parallel.cc
//
// Decodes each input with the decode engine and with libpng (the libpng
// path's sequence, test/native/libpng_oracle.h) and aborts on any difference
// in decision, failure kind, pixels, chunk values or text. The last byte
// picks the options: bits 0-1 the format (raw, rgba8, rgba16), bit 2 text
// kept, bit 3 the chunk CRCs recomputed first, so that mutations get past
// the CRC checks into the chunk parsers and the image data, bit 4 four
// threads (the strip-parallel decode of files with a strip index).
//
// Leniencies: the engine's incomplete Huffman codes, which the comparison
// itself allows (IsIncompleteCodeRefusal, decode/engine/fast_read.h); the
// other documented differences of the engine (decode_engine_test.cc)
// concern messages, sRGB-recognised ICC profiles and memory for files over
// 1 GiB, which the comparison does not see or the fuzzer cannot reach.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../test/native/libpng_oracle.h"
#include "decode/engine/fast_read.h"

namespace {

void FixChunkCrcs(std::vector<uint8_t>& bytes) {
  size_t at = 8;
  while (at + 12 <= bytes.size()) {
    uint32_t length = pngmill::Be32(&bytes[at]);
    if (length > bytes.size() - at - 12) break;
    uint32_t crc = static_cast<uint32_t>(crc32(0, &bytes[at + 4], length + 4));
    uint8_t* out = &bytes[at + 8 + length];
    out[0] = static_cast<uint8_t>(crc >> 24);
    out[1] = static_cast<uint8_t>(crc >> 16);
    out[2] = static_cast<uint8_t>(crc >> 8);
    out[3] = static_cast<uint8_t>(crc);
    at += 12 + size_t{length};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t choice = data[size - 1];
  std::vector<uint8_t> input(data, data + size - 1);
  if ((choice & 8) != 0) FixChunkCrcs(input);
  pngmill::engine::Options options;
  unsigned format = choice & 3;
  options.format = static_cast<pngmill::engine::Format>(format == 3 ? 0 : format);
  options.readText = (choice & 4) != 0;
  if ((choice & 16) != 0) options.threads = 4;
  pngmill::engine::Decoded mine, theirs;
  const uint8_t* bytes = input.empty() ? nullptr : input.data();
  pngmill::engine::FastDecode(bytes, input.size(), options, &mine);
  pngmill::oracle::LibpngDecode(bytes, input.size(), options, &theirs);
  std::string difference = pngmill::oracle::Difference(mine, theirs);
  if (!difference.empty()) {
    std::fprintf(stderr, "decode_diff_fuzzer: %s\n", difference.c_str());
    std::abort();
  }
  if (mine.report.failure == pngmill::engine::Failure::kNone &&
      (mine.pixels == nullptr || mine.size != uint64_t{mine.rowBytes} * mine.height)) {
    std::fprintf(stderr, "decode_diff_fuzzer: pixel block of the wrong size\n");
    std::abort();
  }
  pngmill::engine::FreeDecoded(&mine);
  pngmill::engine::FreeDecoded(&theirs);
  return 0;
}
