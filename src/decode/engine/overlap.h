// overlap: the image data of a large image inflated a band at a time by
// ISA-L's streaming inflater, while a second thread rebuilds the rows of the
// bands before: a decode then costs about its slower stage, not the sum of
// both. libdeflate, the engine's usual inflater, has no streaming call, and
// zlib's streaming inflate takes twice its time. What the second thread
// makes of the rows is the caller's (RowStage): an image's rows rebuilt in
// place, an Adam7 pass's rows spread into the image, either converted as
// they go.
//
// It takes only the file the one-call inflate takes too (its IDATs whole
// with good CRCs, a zlib header with a 32 KiB window, a stream of exactly the
// image's size with a good Adler-32 that ends with its last IDAT) and whose
// filter bytes are all valid. Anything else, or anything going wrong on the
// way, and it gives up: the caller decodes the file as before, from the
// start, and that decode finds the verdict.
//
// One stream differs: a Huffman code that leaves codes unused, which no
// encoder writes, is refused by zlib as it is read but by ISA-L only when an
// unused code turns up, so a crafted stream that never uses them, its
// Adler-32 right, decodes here where libpng refuses it (the engine's one
// leniency, IsIncompleteCodeRefusal in fast_read.h).
//
// Without ISA-L in the build (PNGMILL_ISAL undefined) it takes nothing.
#ifndef PNGMILL_DECODE_ENGINE_OVERLAP_H_
#define PNGMILL_DECODE_ENGINE_OVERLAP_H_

#include <cstddef>
#include <cstdint>

#include "decode/engine/chunks.h"

namespace pngmill {
namespace engine {

// The smallest filtered image worth a second thread.
constexpr uint64_t kOverlapBytes = uint64_t{1} << 20;

// The filtered rows of the block in stream order (an image's, or the Adam7
// passes' one after another) and what becomes of them. Rows are rebuilt in
// order, each only once the inflater is past it by deflate's window, so a
// row may be rebuilt in place.
class RowStage {
 public:
  virtual ~RowStage() = default;
  // How many rows the block holds.
  virtual uint32_t rows() const = 0;
  // How many rows lie wholly within the block's first `bytes` bytes. Called
  // on the inflating thread while the other rebuilds.
  virtual uint32_t RowsWithin(size_t bytes) const = 0;
  // The block offset where row `row` starts.
  virtual size_t RowStart(uint32_t row) const = 0;
  // Rebuilds the rows from rebuilt() to `end`; false at a filter byte above
  // 4. Called on the rebuilding thread only.
  virtual bool RebuildTo(uint32_t end) = 0;
  virtual uint32_t rebuilt() const = 0;
};

// Inflates the image data (`source`: a file's IDATs or a frame's pieces)
// into `block`, exactly `size` bytes of filtered rows, while a second thread hands them to `stage`.
// That thread is one of the helpers all decodes share (parallel.h), taken while fewer than
// `helperLimit` are busy. True when every row is rebuilt; false when the
// file is not taken, no helper is free or anything failed, with `block` and
// whatever `stage` writes left in any state and nothing reported.
bool InflateOverlapped(const ImageData& source, uint8_t* block, size_t size, RowStage* stage,
                       unsigned helperLimit);

// How many images InflateOverlapped has rebuilt in this process, which
// shows a build's tests that the path is there and taken: 0 without ISA-L.
uint64_t OverlappedImages();

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_OVERLAP_H_
