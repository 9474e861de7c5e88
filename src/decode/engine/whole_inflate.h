// whole_inflate: the image data inflated by ISA-L in one call, where the
// build has it (PNGMILL_ISAL), for every image the overlapped path (overlap.h)
// does not take.
//
// For a small image's stream of a few kilobytes the inflater's time is
// nearly all decoding of symbols, one dependent table lookup after the
// other, and ISA-L's tables give some literals two to a lookup: a 32 x 32
// RGBA tile's 2.4 KB stream of literals takes it 8.7 us against libdeflate's
// 11.6 (the Adler-32 summed by libdeflate's vector code beside it). On large
// Adam7 images the two are level; on large palette images ISA-L is slower
// (1,920 x 1,080: 3.1 ms against 2.6).
//
// ISA-L refuses what zlib refuses where libdeflate does not: a dynamic block
// that counts more than 286 literal/length or 30 distance codes, and
// literal/length codes 286 and 287 of a fixed block. A stream it refuses is
// never given to another inflater: the caller's zlib path, fed as libpng
// feeds zlib, gives the verdict. Its one leniency is the engine's own
// (IsIncompleteCodeRefusal in fast_read.h).
#ifndef PNGMILL_DECODE_ENGINE_WHOLE_INFLATE_H_
#define PNGMILL_DECODE_ENGINE_WHOLE_INFLATE_H_

#include <cstddef>
#include <cstdint>

namespace pngmill {
namespace engine {

enum class WholeInflate : uint8_t {
  kNotTaken,  // no ISA-L in the build: another inflater may try
  kDone,      // exactly `outSize` bytes, the stream ending with the data
  kRefused,   // anything else: only the zlib path may decide
};

// Inflates the zlib stream `data` (`size` bytes, its header and Adler-32
// included; the header's window already weighed by the caller) into `out`.
WholeInflate InflateWhole(const uint8_t* data, size_t size, uint8_t* out, size_t outSize);

// Inflates the raw deflate stream `data` (`size` bytes) into `out`: kDone
// only for exactly `outSize` bytes from blocks whose final one ends with the
// data. The strip decode (parallel.h) inflates its strips with it, so that a
// build with ISA-L reads a strip as its one-thread decode reads the stream.
WholeInflate InflateRaw(const uint8_t* data, size_t size, uint8_t* out, size_t outSize);

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_WHOLE_INFLATE_H_
