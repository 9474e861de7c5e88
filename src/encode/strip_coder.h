// Which DEFLATE coder turns one strip of filtered rows into joinable raw
// DEFLATE data (see strips.h), and the two zlib coders beside libdeflate.
//
// Filtered rows of a photograph are mostly small residues around zero with
// little exact repetition. libdeflate's lazy matcher takes every match of 3
// bytes or more, and on such data a short match far back costs more bits
// than the literals it replaces: at level 6 its files of the photographs the
// benchmark uses were 2.5 to 4.6 % larger than libpng's (zlib with
// Z_FILTERED, which drops matches shorter than 6). zlib's Z_RLE (runs at
// distance 1 only) and Z_HUFFMAN_ONLY (literals only) are 2 to 4 times
// faster than libdeflate there and 1 to 5 % smaller than libpng, but far
// larger on data with real repeats (synthetic gradients, screenshots, icons).
// So each strip's coder is chosen by trying all three on a small sample of
// the strip; the strip is then compressed with the one that wrote the
// sample shortest. The choice depends on the strip's bytes only, never on
// the threads.
//
// No Node.js, V8 or NAN type appears here.
#ifndef PNGMILL_ENCODE_STRIP_CODER_H_
#define PNGMILL_ENCODE_STRIP_CODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;

namespace pngmill {

enum class StripCoder {
  kChoose,      // ChooseStripCoder decides (the default of ImageDataInput)
  kLibdeflate,  // libdeflate at the strip's level
  kRuns,        // zlib, Z_RLE
  kLiterals,    // zlib, Z_HUFFMAN_ONLY
};

// Bytes of the sample each coder compresses, taken from the middle of the
// strip; strips shorter than kCoderSampleMinStrip go to libdeflate untried.
constexpr size_t kCoderSampleBytes = 32 * 1024;
constexpr size_t kCoderSampleMinStrip = 4 * kCoderSampleBytes;
// Longer strips (a single row can be longer) go to libdeflate too: zlib
// takes them in 32-bit counts.
constexpr size_t kCoderMaxStrip = size_t{1} << 30;
// Levels from which the zlib coders are tried. Below, libdeflate is about
// twice as fast as they are, and speed is what those levels ask for.
constexpr int kCoderChoiceLevel = 4;

// The coder for the n filtered bytes at `data` at `level` (1 to 12), with
// `compressor` libdeflate's compressor for that level. Never throws: a
// sample that cannot be compressed leaves that coder out.
StripCoder ChooseStripCoder(libdeflate_compressor* compressor, int level, const uint8_t* data,
                            size_t n) noexcept;

// zlib's raw DEFLATE of the n bytes at `data` with the coder's strategy
// (kRuns or kLiterals) into *out: the last strip ends with a final block,
// any other with a sync flush (its last block not final, then an empty
// stored block, so it ends on a byte boundary with nothing pending, ready to
// be joined). Throws std::bad_alloc; false if zlib failed or n is above
// kCoderMaxStrip.
bool ZlibJoinable(StripCoder coder, const uint8_t* data, size_t n, bool last,
                  std::vector<uint8_t>* out);

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_STRIP_CODER_H_
