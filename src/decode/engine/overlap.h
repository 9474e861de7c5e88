// overlap: the image data of a large non-interlaced image inflated a band at
// a time by ISA-L's streaming inflater, while a second thread rebuilds the
// rows of the bands before: a decode then costs about its slower stage, not
// the sum of both. libdeflate, the engine's usual inflater, has no streaming
// call, and zlib's streaming inflate takes twice its time.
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

// Inflates the image data (`source`: a file's IDATs or a frame's pieces) into `block`, exactly
// `size` bytes of filtered rows, and rebuilds the rows into `dest` as RowRebuilder does (padding
// bits left as they come). True when every row is rebuilt; false when the file is not taken or
// anything failed, with `block` and `dest` left in any state and nothing reported.
bool InflateOverlapped(const ImageData& source, uint8_t* block, size_t size, uint8_t* dest,
                       size_t rowBytes, uint32_t height, unsigned bpp, const uint8_t* zero);

// How many images InflateOverlapped has rebuilt in this process, which
// shows a build's tests that the path is there and taken: 0 without ISA-L.
uint64_t OverlappedImages();

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_OVERLAP_H_
