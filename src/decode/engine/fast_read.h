// fast_read: the decode engine of our own. It reads a whole PNG file held in
// memory without libpng: the chunk walk (chunks.cc), the image data inflated
// at once by libdeflate, the rows unfiltered in place by kernels chosen for
// the CPU (unfilter.cc), Adam7 passes merged, and the RGBA formats produced
// here. It gives the libpng path's results: the same files accepted and
// refused, the same pixels, the same chunk values (the differences are
// listed in test/native/decode_engine_test.cc).
//
// Only chunks before the first IDAT are read, and IDAT chunks only as far as
// the image needs them, as libpng's sequential reader does: nothing after the
// image data is looked at, so a file that stops right after it decodes.
//
// The image data: one zlib stream over the consecutive IDAT chunks, the
// filtered rows (a filter-type byte, then the row) of the image, or of each
// of the seven Adam7 passes in turn. The usual file (its IDATs whole with
// good CRCs, a stream of exactly the image's size that ends with its last
// IDAT, a 32 KiB window) is inflated by libdeflate in one call, or, when it
// is large, a band at a time while a second thread unfilters the bands
// before (overlap.h); any other is inflated with zlib exactly as libpng
// feeds it (8 KiB pieces, chunk by
// chunk), which is what decides libpng's verdicts on short, over-long or
// damaged streams ("Not enough image data", "Extra compressed data", a bad
// Adler-32 found or not).
#ifndef PNGMILL_DECODE_ENGINE_FAST_READ_H_
#define PNGMILL_DECODE_ENGINE_FAST_READ_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/engine/chunks.h"

namespace pngmill {
namespace engine {

// The largest pixel block handed out, as on the libpng path.
using ::pngmill::kMaxPixelBytes;

// The default of Options::workingBytes.
constexpr uint64_t kWorkingBytes = uint64_t{32} << 20;

enum class Format : uint8_t {
  kRaw = 0,     // as stored (Adam7 merged), padding bits of a row's last byte 0
  kRgba8 = 1,   // 8-bit R, G, B, A: libpng's expand, gray_to_rgb, scale_16, add_alpha
  kRgba16 = 2,  // 16-bit big-endian R, G, B, A: expand_16, gray_to_rgb, add_alpha
};

struct Options {
  Format format = Format::kRaw;
  bool readText = false;  // keep tEXt, zTXt and iTXt (else skipped unread)
  // The chunks before IDAT only: no pixels, and the layout is the file's
  // whatever the format, as on the libpng path.
  bool headerOnly = false;
  // The caller's memory for the pixels, `targetSize` bytes: written there in
  // place of a block of the engine's own (Decoded::pixels is then `target`,
  // and not the caller's to free). An image that does not fit fails with
  // kTooLarge and kEngineTargetTooSmall.
  uint8_t* target = nullptr;
  size_t targetSize = 0;
  // What the decode may hold besides the pixels it returns (inflated rows,
  // the image before its conversion, gathered IDAT data); past it the rows
  // go one at a time through zlib, holding three rows. 0 always takes them
  // one at a time (the tests compare both ways).
  uint64_t workingBytes = kWorkingBytes;
  // Threads (this one included) for a file that indexes its strips
  // (parallel.h) or for a large image's overlapped decode (overlap.h); 1
  // decodes every file on this thread alone.
  unsigned threads = 1;
};

struct Decoded {
  Report report;  // failure, libpng's words for it, warnings
  Header file;    // the IHDR
  // The rows' layout after the format.
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;
  uint8_t channels = 0;
  size_t rowBytes = 0;
  // malloc'd, height * rowBytes (none for headerOnly); caller frees, unless
  // it is Options::target.
  uint8_t* pixels = nullptr;
  size_t size = 0;
  Chunks chunks;
  std::vector<TextChunk> text;
  size_t textBytes = 0;
  // The rows were rebuilt while the image data was being inflated
  // (overlap.h).
  bool overlapped = false;
};

// Decodes `length` bytes. True on success; false with the failure in
// out->report (no pixels then). Never throws.
bool FastDecode(const uint8_t* bytes, size_t length, const Options& options, Decoded* out);

// Decodes an animation frame where it lies in the file (chunks.h): the
// answer FastDecode gives on the still image the frame stands for, without
// that image being made. Options::threads is not used. Never throws.
bool FastDecodeFrame(const FrameImage& frame, const Options& options, Decoded* out);

// Frees the pixels and empties `decoded`.
void FreeDecoded(Decoded* decoded);

// The engine's one leniency on image data: incomplete Huffman codes, which
// leave codewords unused. zlib refuses such a code as it reads it ("invalid
// literal/lengths set", "invalid distances set", "invalid code lengths set";
// it takes a one-symbol code but stops at its spare codeword with "invalid
// literal/length code" or "invalid distance code"). libdeflate reads the
// spare codeword of a one-symbol code as that symbol, and ISA-L (overlap.h)
// takes an incomplete code whose spare codewords the stream never uses. No
// encoder writes such a code (zlib and libdeflate give a one-symbol code a
// second codeword), and the rows still have to match the stream's Adler-32,
// so the engine's image is the one the encoder summed. True when `refusal`,
// libpng's message on a file the engine reads, is this case.
inline bool IsIncompleteCodeRefusal(const std::string& refusal) {
  for (const char* message :
       {"invalid literal/length code", "invalid distance code", "invalid literal/lengths set",
        "invalid distances set", "invalid code lengths set"}) {
    if (refusal.find(message) != std::string::npos) return true;
  }
  return false;
}

// The messages the engine gives where libpng has no words of its own.
extern const char kEnginePixelsTooLarge[];
extern const char kEnginePixelsOutOfMemory[];
extern const char kEngineTargetTooSmall[];

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_FAST_READ_H_
