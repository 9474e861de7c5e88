// The image data of a PNG file (the zlib stream that IDAT chunks carry) made
// in independent strips, for the parallel encoder engine.
//
// The filtered rows are cut into strips of at least kStripBytes (a small
// image is one strip), longer ones for larger images (see StripBytesFor).
// Each strip is filtered and compressed on its own as raw DEFLATE, by
// libdeflate or by zlib (whichever writes a sample of the strip shortest,
// see strip_coder.h), its Adler-32 taken alone; joining them makes ONE
// zlib stream: a zlib header, the strips' DEFLATE data back to back, and the
// Adler-32 of all the rows, combined from the strips' sums.
//
// DEFLATE data is a chain of blocks; only the last block of the stream may
// carry the BFINAL bit, and blocks are bit-aligned, not byte-aligned.
// libdeflate ends every call with a final block and pads to a byte. So each
// strip but the last is made joinable: its final block's BFINAL bit is
// cleared, and an empty stored block (3 header bits, padding to a byte, then
// LEN 0 and NLEN 0xFFFF) is written right after that block's end-of-block
// code, which leaves the strip ending on a byte boundary with nothing
// pending, ready for the next strip's first byte. libdeflate does not say
// where its last block starts, so the strip's blocks are walked: headers are
// read and Huffman codes decoded only far enough to skip each symbol, no
// output is made (see FindFinalBlock).
//
// A filter needs the row above, which for a strip's first row is the last
// row of the strip before: it is read from the input, unfiltered, so strips
// depend on nothing but the input. PlanStrips, CompressStrip and JoinStrips
// let any executor run them (threads, libuv's pool, one thread in turn).
//
// No Node.js, V8 or NAN type appears here. Failures are thrown (PlanStrips,
// JoinStrips, CompressImageData) or returned (CompressStrip) as one of the
// constant messages below.
#ifndef PNGMILL_ENCODE_STRIPS_H_
#define PNGMILL_ENCODE_STRIPS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode/filter.h"
#include "encode/strip_coder.h"

struct libdeflate_compressor;

namespace pngmill {

// "Error encoding PNG.": a bad level, step or row size, no memory, or
// libdeflate failed (the same words as the libpng engine's failure).
extern const char kStripsFailed[];
// "The PNG file would be longer than 1073741823 bytes.": the stream would
// pass the caller's limit.
extern const char kStripsTooLarge[];

// Filtered bytes a strip gathers at least before it ends (whole rows).
constexpr uint64_t kStripBytes = 256 * 1024;
// Every strip starts deflate over with an empty window, which costs bytes:
// about 2 KiB a strip on a noisy photo-like RGB image at level 6, 2.4 % of
// its file in strips of 256 KiB. So strips grow up to kLongStripBytes while
// the image still makes kShareStrips of them, as many as a synchronous
// encode runs threads.
constexpr uint64_t kLongStripBytes = 1024 * 1024;
constexpr uint64_t kShareStrips = 8;
// Most strips one image is cut into; huge images get longer strips instead,
// so the plan stays small.
constexpr size_t kMaxStrips = 65536;
// libdeflate's range; 0 writes stored blocks.
constexpr int kMaxStripLevel = 12;

// Rows in memory: one image, or one Adam7 pass packed as a small image.
struct RowBlock {
  const uint8_t* rows;  // the first row
  size_t stride;        // bytes from the start of one row to the next
  size_t rowBytes;      // bytes in one row, without the filter byte
  uint32_t rowCount;
};

// Optional conversion of each row before it is filtered (e.g. premultiplied
// BGRA to straight RGBA): reads `n` bytes at `in`, writes `n` at `out`.
using RowTransform = void (*)(const uint8_t* in, uint8_t* out, size_t n);

struct ImageDataInput {
  // In stream order. Each block starts over with a zero row above (Adam7
  // passes do); blocks without rows or bytes are left out, as libpng skips
  // empty passes.
  std::vector<RowBlock> blocks;
  size_t step = 1;                    // the filter's pixel step, 1 to 8
  unsigned filters = kFilterBitNone;  // candidates, as from CandidateFilters
  int level = 6;                      // 0 (stored) to 12
  RowTransform transform = nullptr;
  // ANDed into the last byte of every row after the transform: 0xFF, or
  // for depths below 8 the mask that clears the bits past the last pixel.
  uint8_t lastByteMask = 0xFF;
  // Least filtered bytes of a strip; 0 (the default) takes StripBytesFor
  // the image. Small in tests, to make many strips.
  uint64_t stripBytes = 0;
  // The first row of a strip is filtered with None or Sub alone (of
  // `filters`, which must hold one of them), which do not read the row
  // above, every StripPlan::restartEvery strips: a decoder can then rebuild
  // those runs of strips apart from each other.
  bool restartStrips = false;
  const FilterKernels* kernels = nullptr;  // null: FastFilterKernels()
  // The DEFLATE coder of every strip: by default each strip's own choice
  // (strip_coder.h); tests name one. Level 0 always writes stored blocks.
  StripCoder coder = StripCoder::kChoose;
};

struct Strip {
  uint64_t firstRow;  // index among the rows of all blocks, in order
  uint64_t rowCount;
  uint64_t filteredBytes;  // rowCount rows of (rowBytes + 1) bytes
};

struct StripPlan {
  ImageDataInput input;               // with empty blocks removed and kernels set
  std::vector<uint64_t> blockStarts;  // first row index of each block
  std::vector<Strip> strips;          // at least one (empty for an empty image)
  uint64_t filteredBytes = 0;
  // With input.restartStrips (which a caller may still clear after
  // planning): strip i restarts its filters where i is a multiple of this
  // (0 otherwise). A restart costs a row filtered without
  // the row above (0.2 % of a noisy image's file at 1 MiB strips), so the
  // strips go in runs of up to kRestartRunBytes, as long as there are more
  // than kRestartRuns of them: enough for a decoder's threads.
  size_t restartEvery = 0;
};

constexpr uint64_t kRestartRunBytes = 2 * 1024 * 1024;
constexpr size_t kRestartRuns = 24;

struct StripResult {
  std::vector<uint8_t> deflate;   // raw DEFLATE, joinable as described above
  uint32_t adler = 1;             // Adler-32 of the strip's filtered bytes
  const char* failure = nullptr;  // null on success
};

// The strip size for an image of `filteredBytes` bytes of filtered rows:
// an eighth of them (kShareStrips strips), but at least kStripBytes and at
// most kLongStripBytes. It depends on the image only, so the bytes written
// do not depend on the threads that run the strips.
uint64_t StripBytesFor(uint64_t filteredBytes);

// Cuts the rows into strips. Throws kStripsFailed.
StripPlan PlanStrips(const ImageDataInput& input);

// Filters and compresses strip `index` of `plan`. Thread safe: reads only
// the plan and the input rows, allocates all it uses, and never throws.
StripResult CompressStrip(const StripPlan& plan, size_t index) noexcept;

// The zlib stream of the whole image from every strip's result, in order.
// Frees each strip's data once it is copied. Throws the first strip's
// failure, kStripsTooLarge when the stream would exceed maxBytes, or
// kStripsFailed.
std::vector<uint8_t> JoinStrips(const StripPlan& plan, std::vector<StripResult>* results,
                                uint64_t maxBytes);

// Compresses every strip of `plan` on the calling thread and up to
// `threads - 1` more std::threads (fewer if there are fewer strips; only the
// calling thread if no thread can be started). Never throws: a failure is
// in its strip's result (and there for every strip when even the results
// cannot be allocated: then the vector is empty).
std::vector<StripResult> RunStrips(const StripPlan& plan, unsigned threads) noexcept;

// Plan, compress and join on the calling thread and up to `threads - 1`
// more std::threads (fewer if there are fewer strips; only the calling
// thread if no thread can be started). Throws as the three steps do.
std::vector<uint8_t> CompressImageData(const ImageDataInput& input, unsigned threads,
                                       uint64_t maxBytes);

// libdeflate's raw DEFLATE of the n bytes at `data` into *out, made joinable
// as above unless it is the `last` strip. Throws std::bad_alloc; false if
// libdeflate or the walk failed.
bool DeflateJoinable(libdeflate_compressor* compressor, const uint8_t* data, size_t n, bool last,
                     std::vector<uint8_t>* out);
// The same into out[0 .. room), room at least JoinableBound(compressor, n):
// the size written, 0 on failure. Never throws.
size_t JoinableBound(libdeflate_compressor* compressor, size_t n);
size_t DeflateJoinable(libdeflate_compressor* compressor, const uint8_t* data, size_t n, bool last,
                       uint8_t* out, size_t room);

// Walks the raw DEFLATE data at data[0 .. size) block by block, up to the
// first block with BFINAL set. On success gives the bit offset of that
// block's header (its BFINAL bit) and the bit offset just past its
// end-of-block code, bits counted from the low bit of data[0]. False for data
// that is not valid DEFLATE or that ends early.
bool FindFinalBlock(const uint8_t* data, size_t size, uint64_t* headerBit, uint64_t* endBit);

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_STRIPS_H_
