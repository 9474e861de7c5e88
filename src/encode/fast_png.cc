/*
 * Builds a PNG in three steps: StartFastEncode checks the options, writes the head and plans
 * strips, the strips are compressed, and FinishFastEncode joins the results into chunks.
 * FastEncodeJob carries the state between the steps. The plan points at pixels it doesn't own,
 * either the caller's rows or job->passes, so both must stay alive and in place until compression
 * ends. Interlaced images are first rearranged into seven packed passes, while the others are read
 * where they lie. Failures inside the helpers, thrown as message pointers or std::bad_alloc, are
 * turned into EncodeError at the call sites that catch them.
 */
#include "encode/fast_png.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "decode/strip_index.h"
#include "encode/cpus.h"

namespace pngmill {

namespace {

void AppendBigEndian(PngBytes* out, uint32_t value) {
  // Most significant byte first: 8192 (0x2000) goes out as 00 00 20 00.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void AppendChunk(PngBytes* out, const char type[4], const uint8_t* data, size_t length) {
  AppendPngChunk(out, type, nullptr, 0, data, length);
}

// Adam7's passes: where each starts and how far apart its pixels are.
constexpr uint32_t kPassStartX[7] = {0, 4, 0, 2, 0, 1, 0};
// The four tables are read at the same index: pass 3 takes x = 2, 6, 10... on rows 0, 4, 8...
constexpr uint32_t kPassStepX[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kPassStartY[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kPassStepY[7] = {8, 8, 8, 4, 4, 2, 2};

// Pixels of one pass along one axis, rounded up. Width 5 with start 2 and step 4 gives (5 - 2 + 3)
// / 4 = 1. The comparison keeps the unsigned subtraction from wrapping when the image ends before
// the pass starts: width 4 with start 4 gives 0.
uint32_t PassSize(uint32_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// Copies the pixels of every non-empty pass into job->passes and adds a
// block for each to *input. Throws std::bad_alloc.
void CutPasses(const uint8_t* rows, uint64_t stride, const EncodeOptions& options,
               FastEncodeJob* job, ImageDataInput* input) {
  CutAdam7Passes(rows, stride, static_cast<uint32_t>(options.width),
                 static_cast<uint32_t>(options.height), static_cast<int>(options.bitDepth),
                 static_cast<int>(options.colorType), &job->passes, &input->blocks);
}

// Compares addresses, not text: only the kStripsTooLarge constant itself becomes kPngTooLarge, and
// any other message becomes kPngEncodeFailed.
EncodeError StripsError(const char* message) {
  return EncodeError{
      EncodeFault::kEncode, message == kStripsTooLarge ? kPngTooLarge : kPngEncodeFailed, {}};
}

}  // namespace

// `head` and `data` must not point into *out, which may reallocate as it grows, and their lengths
// together must fit the 32-bit length field.
void AppendPngChunk(PngBytes* out, const char type[4], const uint8_t* head, size_t headLength,
                    const uint8_t* data, size_t length) {
  AppendBigEndian(out, static_cast<uint32_t>(headLength + length));
  // Taken after the length field, which the CRC leaves out, and kept as an offset because the
  // inserts may move the buffer.
  const size_t start = out->size();
  const uint8_t* typeBytes = reinterpret_cast<const uint8_t*>(type);
  out->insert(out->end(), typeBytes, typeBytes + 4);
  if (headLength > 0) out->insert(out->end(), head, head + headLength);
  if (length > 0) out->insert(out->end(), data, data + length);
  AppendBigEndian(out, libdeflate_crc32(0, out->data() + start, out->size() - start));
}

void CutAdam7Passes(const uint8_t* rows, uint64_t stride, uint32_t width, uint32_t height,
                    int bitDepth, int colorType, std::vector<uint8_t>* passes,
                    std::vector<RowBlock>* blocks) {
  const unsigned depth = static_cast<unsigned>(bitDepth);
  // Used only at depths of 8 and up, where a pixel fills whole bytes.
  const size_t pixelBytes = static_cast<size_t>(RowBytes(1, bitDepth, colorType));
  uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) {
    const uint32_t w = PassSize(width, kPassStartX[pass], kPassStepX[pass]);
    const uint32_t h = PassSize(height, kPassStartY[pass], kPassStepY[pass]);
    if (w > 0 && h > 0) total += RowBytes(w, bitDepth, colorType) * h;
  }
  // Sized once for all passes, because the blocks pushed below keep pointers into this buffer and
  // a later resize could move it. The zero fill matters too: packed samples are ORed in, and
  // padding bits are never written.
  passes->assign(static_cast<size_t>(total), 0);
  uint8_t* out = passes->data();
  for (int pass = 0; pass < 7; ++pass) {
    const uint32_t w = PassSize(width, kPassStartX[pass], kPassStepX[pass]);
    const uint32_t h = PassSize(height, kPassStartY[pass], kPassStepY[pass]);
    if (w == 0 || h == 0) continue;
    const uint64_t passRowBytes = RowBytes(w, bitDepth, colorType);
    // Pass rows lie back to back, so the stride equals the row length.
    blocks->push_back(RowBlock{out, passRowBytes, passRowBytes, h});
    for (uint32_t j = 0; j < h; ++j, out += passRowBytes) {
      const uint8_t* row = rows + (kPassStartY[pass] + uint64_t{j} * kPassStepY[pass]) * stride;
      for (uint32_t k = 0; k < w; ++k) {
        const uint64_t x = kPassStartX[pass] + uint64_t{k} * kPassStepX[pass];
        if (depth >= 8) {
          std::memcpy(out + k * pixelBytes, row + x * pixelBytes, pixelBytes);
          continue;
        }
        // Below 8 bits a pixel is one sample (grey or palette index).
        const uint64_t from = x * depth;
        const uint64_t to = uint64_t{k} * depth;
        // Depths 1, 2 and 4 divide 8, so a sample never straddles two bytes. At depth 2, x = 5
        // starts at bit 10: byte 1, shifted right by 8 - 2 - 2 = 4, masked with 3. As pixel k = 2
        // of its pass it lands at bit 4 of byte 0, shifted left by 2.
        const unsigned value = (row[from / 8] >> (8 - depth - from % 8)) & ((1u << depth) - 1);
        out[to / 8] |= static_cast<uint8_t>(value << (8 - depth - to % 8));
      }
    }
  }
}

void StartFastEncode(const uint8_t* rows, size_t length, const EncodeOptions& options,
                     FastEncodeJob* job) {
  EncodeFault fault;
  if (const char* bad = CheckEncodeOptions(options, rows, length, &fault)) {
    throw EncodeError{fault, bad, {}};
  }
  job->head = WritePngHead(options);
  try {
    for (const EncodeOptions::Chunk& chunk : options.chunks) {
      // Copied into the job, so FinishFastEncode can write them without the options.
      if (chunk.position == kChunkAfterIdat) job->lateChunks.push_back(chunk);
    }
  } catch (const std::bad_alloc&) {
    throw EncodeError{EncodeFault::kEncode, kPngEncodeFailed, {}};
  }
  const uint64_t rowBytes = RowBytes(options.width, options.bitDepth, options.colorType);
  const uint64_t stride = RowStride(options);
  ImageDataInput input;
  if (options.interlace) {
    try {
      CutPasses(rows, stride, options, job, &input);
    } catch (const std::bad_alloc&) {
      throw EncodeError{EncodeFault::kEncode, kPngEncodeFailed, {}};
    }
  } else {
    input.blocks.push_back(RowBlock{rows, stride, rowBytes, static_cast<uint32_t>(options.height)});
  }
  // The bytes of one pixel, at least one: RowBytes of a single pixel.
  input.step = RowBytes(1, options.bitDepth, options.colorType);
  const int colorType = static_cast<int>(options.colorType);
  const int bitDepth = static_cast<int>(options.bitDepth);
  // None and Sub don't use the row above, so a strip starting with either can be rebuilt without
  // the strip before it. If neither is a candidate, restartStrips below stays false and no stRP
  // chunk is written.
  input.filters =
      CandidateFilters(static_cast<unsigned>(options.filter), colorType, bitDepth,
                       static_cast<uint32_t>(options.width), static_cast<uint32_t>(options.height));
  // Non-interlaced images are written for a parallel decoder too: strips
  // that restart their filters, indexed in a stRP chunk (strip_index.h).
  input.restartStrips =
      !options.interlace && (input.filters & (kFilterBitNone | kFilterBitSub)) != 0;
  // zlib's default level is 6, as it is libdeflate's.
  input.level = options.level == -1 ? 6 : static_cast<int>(options.level);
  if (options.premultipliedBgra) input.transform = UnpremultiplyBgra;
  // As libpng's ClearRowPadding transform: the bits past the last pixel of a
  // packed row are written as 0.
  const uint64_t bits = static_cast<uint64_t>(options.width) * bitDepth;
  // Interlaced rows need no mask, since CutAdam7Passes leaves their padding bits 0.
  if (!options.interlace && bitDepth < 8 && bits % 8 != 0) {
    // Keeps the used high bits: 5 pixels at depth 1 give 0xFF00 >> 5 = 0x7F8, cut to 0xF8.
    input.lastByteMask = static_cast<uint8_t>(0xFF00 >> (bits % 8));
  }
  try {
    job->plan = PlanStrips(input);
  } catch (const char* message) {
    throw StripsError(message);
  }
}

PngBytes FinishFastEncode(const FastEncodeJob& job, std::vector<StripResult>* results) {
  std::vector<uint8_t> index;
  const StripPlan& plan = job.plan;
  // An index is made only when there are at least two runs, and only when each strip has its
  // result, as the loop reads both by the same position.
  if (plan.input.restartStrips && plan.restartEvery != 0 &&
      plan.strips.size() > plan.restartEvery && results->size() == plan.strips.size()) {
    try {
      // One entry for each run of strips that restarts.
      std::vector<StripEntry> entries;
      // Offsets count from the start of the zlib stream, not of the file. The sizes must be summed
      // before JoinStrips, which frees the results.
      uint64_t offset = 2;  // past the zlib header
      for (size_t i = 0; i < plan.strips.size(); ++i) {
        const Strip& strip = plan.strips[i];
        // True for i = 0, so entries.back() below always exists. With restartEvery 2 and 5 strips,
        // entries begin at strips 0, 2 and 4 and cover 2, 2 and 1 strips.
        if (i % plan.restartEvery == 0) {
          entries.push_back(
              StripEntry{static_cast<uint32_t>(offset), static_cast<uint32_t>(strip.firstRow), 0});
        }
        entries.back().rowCount += static_cast<uint32_t>(strip.rowCount);
        offset += (*results)[i].deflate.size();
      }
      // Past the limit JoinStrips refuses the stream anyway.
      if (offset <= kMaxPngSize) index = StripIndexData(entries);
    } catch (const std::bad_alloc&) {
      throw EncodeError{EncodeFault::kEncode, kPngEncodeFailed, {}};
    }
  }
  std::vector<uint8_t> stream;
  try {
    stream = JoinStrips(job.plan, results, kMaxPngSize);
  } catch (const char* message) {
    throw StripsError(message);
  }
  // Rounded up: 20000 bytes make 3 chunks, of 8192, 8192 and 3616.
  const uint64_t chunks = (stream.size() + kIdatBytes - 1) / kIdatBytes;
  uint64_t late = 0;
  for (const EncodeOptions::Chunk& chunk : job.lateChunks) late += 12 + chunk.data.size();
  // Each chunk costs 12 bytes beyond its data: length, type and CRC, 4 each. The last 12 is the
  // empty IEND. A chunk added below must be counted here, or the size check and the reservation
  // fall short.
  const uint64_t total = job.head.size() + (index.empty() ? 0 : 12 + index.size()) + stream.size() +
                         12 * chunks + late + 12;
  if (total > kMaxPngSize) throw EncodeError{EncodeFault::kEncode, kPngTooLarge, {}};
  PngBytes file;
  try {
    file.reserve(static_cast<size_t>(total));
    file.insert(file.end(), job.head.begin(), job.head.end());
    if (!index.empty()) AppendChunk(&file, "stRP", index.data(), index.size());
    for (size_t at = 0; at < stream.size(); at += kIdatBytes) {
      AppendChunk(&file, "IDAT", stream.data() + at, std::min(kIdatBytes, stream.size() - at));
    }
    for (const EncodeOptions::Chunk& chunk : job.lateChunks) {
      AppendChunk(&file, chunk.type.c_str(), chunk.data.data(), chunk.data.size());
    }
    AppendChunk(&file, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    throw EncodeError{EncodeFault::kEncode, kPngEncodeFailed, {}};
  }
  return file;
}

// The job stays in this frame until the strips are done, as an interlaced plan reads from
// job.passes.
PngBytes EncodeImageWith(const uint8_t* rows, size_t length, const EncodeOptions& options,
                         unsigned threads) {
  if (!UsesFastEngine(options)) return EncodeImage(rows, length, options);
  FastEncodeJob job;
  StartFastEncode(rows, length, options, &job);
  std::vector<StripResult> results = RunStrips(job.plan, threads);
  return FinishFastEncode(job, &results);
}

unsigned EncodeThreads() { return std::min(UsableCpus(), 8u); }

}  // namespace pngmill
