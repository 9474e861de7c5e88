// The parallel encoder engine (options.engine == kEngineFast) around the
// libpng write sequence: libpng writes the signature, IHDR and every chunk
// before the image data (WritePngHead, the same bytes as EncodeImage); the
// rows are filtered and compressed in strips (strips.h) by whatever runs
// them; the joined zlib stream goes out in IDAT chunks of at most 8192 bytes
// of data each, as libpng cuts them, then IEND. Adam7 images are cut into
// their seven passes first, each pass's pixels packed as a small image of its
// own (as libpng packs them), filtered starting over with a zero row above.
// A non-interlaced image of two strips or more has each strip's first row
// filtered None or Sub and a stRP chunk right before its first IDAT that
// says where each strip starts (decode/strip_index.h), for decoders that
// rebuild strips on several threads.
//
// No Node.js, V8 or NAN type appears here. Failures are thrown as
// EncodeError, with the constant messages of png_write.h.
#ifndef PNGMILL_ENCODE_FAST_PNG_H_
#define PNGMILL_ENCODE_FAST_PNG_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode/png_write.h"
#include "encode/strips.h"

namespace pngmill {

// The most data the encoder puts in one IDAT chunk: libpng's zlib output
// buffer (PNG_ZBUF_SIZE), so that both engines cut the stream alike.
constexpr size_t kIdatBytes = 8192;

// Appends one chunk as png_write_chunk writes it: the length, the type, the
// data (`head` then `data`, either may be empty) and the CRC of type and
// data. Throws std::bad_alloc.
void AppendPngChunk(PngBytes* out, const char type[4], const uint8_t* head, size_t headLength,
                    const uint8_t* data, size_t length);

// Whether the parallel engine writes `options`' image data.
inline bool UsesFastEngine(const EncodeOptions& options) { return options.engine == kEngineFast; }

struct FastEncodeJob {
  PngBytes head;                // signature to the last chunk before the image data
  std::vector<uint8_t> passes;  // Adam7: the passes' rows, one after the other
  StripPlan plan;               // reads the caller's rows, or `passes`
  std::vector<EncodeOptions::Chunk> lateChunks;  // after the image data
};

// Checks `options` and the rows (as CheckEncodeOptions), writes the head and
// plans the strips. The `length` bytes at `rows` must stay readable until
// the strips are compressed. Throws EncodeError.
void StartFastEncode(const uint8_t* rows, size_t length, const EncodeOptions& options,
                     FastEncodeJob* job);

// The whole file from the strips' results (CompressStrip of each strip of
// job->plan, in order); frees them as it goes. Throws EncodeError.
PngBytes FinishFastEncode(const FastEncodeJob& job, std::vector<StripResult>* results);

// Encodes on the calling thread: EncodeImage unless UsesFastEngine, else the
// three steps with the strips on up to `threads` threads (this one included).
PngBytes EncodeImageWith(const uint8_t* rows, size_t length, const EncodeOptions& options,
                         unsigned threads);

// The pixels of every non-empty Adam7 pass of the image at `rows` (rows
// `stride` apart), each pass packed as a small image as libpng packs it
// (depths below 8: leftmost pixel in the high bits, the bits after the last
// pixel 0), into *passes, and a block for each pass appended to *blocks,
// pointing into *passes. Throws std::bad_alloc.
void CutAdam7Passes(const uint8_t* rows, uint64_t stride, uint32_t width, uint32_t height,
                    int bitDepth, int colorType, std::vector<uint8_t>* passes,
                    std::vector<RowBlock>* blocks);

// Threads a synchronous encode uses: the CPUs this process may use
// (UsableCpus, cpus.h), at most 8.
unsigned EncodeThreads();

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_FAST_PNG_H_
