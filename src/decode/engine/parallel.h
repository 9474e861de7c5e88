// parallel: the image data of a file that indexes its strips (the stRP chunk,
// decode/strip_index.h, which this module's parallel encoder writes),
// inflated and unfiltered strip by strip on several threads.
//
// The index is only a claim about the stream. A strip is decoded on its own
// with libdeflate and an empty window, its rows rebuilt straight into the
// image; the result stands only where it is the serial decode's (the usual
// file's one libdeflate call over the whole stream, fast_read.h): every
// consecutive IDAT whole with a good CRC, a zlib header for a 32 KiB window
// and no dictionary, each strip's data exactly its rows' filtered bytes and
// ending where the next strip starts (at a block boundary, with no final
// block before it), the last strip's final block ending at the Adler-32,
// which must match, every filter byte 0 to 4 and every strip's first row
// (but the first strip's) None or Sub. Anything else leaves the whole decode
// to the serial path, which decides as it always does: a lying index never
// gives a different image or verdict, only a slower decode.
//
// No Node.js, V8 or NAN type appears here.
#ifndef PNGMILL_DECODE_ENGINE_PARALLEL_H_
#define PNGMILL_DECODE_ENGINE_PARALLEL_H_

#include <cstddef>
#include <cstdint>

#include "decode/engine/chunks.h"

namespace pngmill {
namespace engine {

// Filtered bytes below which an image is decoded serially: the threads'
// start would cost more than they save.
constexpr uint64_t kParallelLeastBytes = uint64_t{1} << 20;
// Filtered bytes of the longest strip decoded this way: each thread holds
// one strip's filtered and compressed bytes at a time.
constexpr uint64_t kParallelMostStripBytes = uint64_t{4} << 20;

// The helper threads all decodes running at once share (Async decodes run
// on the libuv pool, several at once): a decode takes up to `wanted` while
// fewer than `limit` are busy in all, and gives back what it took once they
// are joined. How many were taken; 0 when none is free.
unsigned TakeHelpers(unsigned wanted, unsigned limit);
void ReleaseHelpers(unsigned count);

// The helpers a decode took, given back when it goes (declare it before the
// threads, so that they are joined first).
class HelperLease {
 public:
  HelperLease(unsigned wanted, unsigned limit) : taken_(TakeHelpers(wanted, limit)) {}
  ~HelperLease() { ReleaseHelpers(taken_); }
  HelperLease(const HelperLease&) = delete;
  HelperLease& operator=(const HelperLease&) = delete;
  unsigned taken() const { return taken_; }

 private:
  const unsigned taken_;
};

// Decodes the rows of the non-interlaced image `walk` describes into `image`
// (height rows of rowBytes bytes, padding bits 0), on the calling thread and
// up to `threads - 1` more std::threads, as many as `workingBytes` of strip
// buffers allow and as the decodes running at the same time leave of
// `threads - 1` helpers in all. True when every check above held and
// `image` holds the pixels; false (image's content undefined) when the file
// has no usable index, any check fails, or no helper is free. Never throws.
// Whether the file carries one stRP chunk before its image data (which
// DecodeStrips then checks), before a block is allocated for the pixels.
bool HasStripIndex(const uint8_t* bytes, size_t length, const WalkResult& walk);

// A conversion of each rebuilt row (of `width` pixels, padding bits as they
// come) into a row of the result, `outRowBytes` long: safe to call on
// several threads at once.
struct RowConversion {
  void (*convert)(const void* context, const uint8_t* row, uint8_t* out, uint32_t width);
  const void* context;
  size_t outRowBytes;
};

// With `conversion`, `image` holds the converted rows (height rows of
// conversion->outRowBytes), each converted as its strip is rebuilt.
bool DecodeStrips(const uint8_t* bytes, size_t length, const WalkResult& walk, unsigned threads,
                  uint64_t workingBytes, uint8_t* image, const RowConversion* conversion = nullptr);

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_PARALLEL_H_
