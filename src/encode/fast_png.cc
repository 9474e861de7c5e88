#include "encode/fast_png.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <thread>

namespace pngmill {

namespace {

// libpng's IDAT size: its zlib output buffer, PNG_ZBUF_SIZE.
constexpr size_t kIdatBytes = 8192;

void AppendBigEndian(PngBytes* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// One chunk as png_write_chunk writes it: length, type, data, and the CRC of
// type and data.
void AppendChunk(PngBytes* out, const char type[4], const uint8_t* data, size_t length) {
  AppendBigEndian(out, static_cast<uint32_t>(length));
  const uint8_t* typeBytes = reinterpret_cast<const uint8_t*>(type);
  out->insert(out->end(), typeBytes, typeBytes + 4);
  out->insert(out->end(), data, data + length);
  uLong crc = crc32(0, typeBytes, 4);
  // crc32 with a null buffer returns its initial value, whatever crc was.
  if (length > 0) crc = crc32(crc, data, static_cast<uInt>(length));
  AppendBigEndian(out, static_cast<uint32_t>(crc));
}

EncodeError StripsError(const char* message) {
  return EncodeError{
      EncodeFault::kEncode, message == kStripsTooLarge ? kPngTooLarge : kPngEncodeFailed, {}};
}

}  // namespace

void StartFastEncode(const uint8_t* rows, size_t length, const EncodeOptions& options,
                     FastEncodeJob* job) {
  EncodeFault fault;
  if (const char* bad = CheckEncodeOptions(options, rows, length, &fault)) {
    throw EncodeError{fault, bad, {}};
  }
  job->head = WritePngHead(options);
  const uint64_t rowBytes = RowBytes(options.width, options.bitDepth, options.colorType);
  ImageDataInput input;
  input.blocks.push_back(
      RowBlock{rows, options.stride == -1 ? rowBytes : static_cast<uint64_t>(options.stride),
               rowBytes, static_cast<uint32_t>(options.height)});
  // The bytes of one pixel, at least one: RowBytes of a single pixel.
  input.step = RowBytes(1, options.bitDepth, options.colorType);
  const int colorType = static_cast<int>(options.colorType);
  const int bitDepth = static_cast<int>(options.bitDepth);
  input.filters =
      CandidateFilters(static_cast<unsigned>(options.filter), colorType, bitDepth,
                       static_cast<uint32_t>(options.width), static_cast<uint32_t>(options.height));
  // zlib's default level is 6, as it is libdeflate's.
  input.level = options.level == -1 ? 6 : static_cast<int>(options.level);
  if (options.premultipliedBgra) input.transform = UnpremultiplyBgra;
  // As libpng's ClearRowPadding transform: the bits past the last pixel of a
  // packed row are written as 0.
  const uint64_t bits = static_cast<uint64_t>(options.width) * bitDepth;
  if (bitDepth < 8 && bits % 8 != 0) {
    input.lastByteMask = static_cast<uint8_t>(0xFF00 >> (bits % 8));
  }
  try {
    job->plan = PlanStrips(input);
  } catch (const char* message) {
    throw StripsError(message);
  }
}

PngBytes FinishFastEncode(const FastEncodeJob& job, std::vector<StripResult>* results) {
  std::vector<uint8_t> stream;
  try {
    stream = JoinStrips(job.plan, results, kMaxPngSize);
  } catch (const char* message) {
    throw StripsError(message);
  }
  const uint64_t chunks = (stream.size() + kIdatBytes - 1) / kIdatBytes;
  const uint64_t total = job.head.size() + stream.size() + 12 * chunks + 12;
  if (total > kMaxPngSize) throw EncodeError{EncodeFault::kEncode, kPngTooLarge, {}};
  PngBytes file;
  try {
    file.reserve(static_cast<size_t>(total));
    file.insert(file.end(), job.head.begin(), job.head.end());
    for (size_t at = 0; at < stream.size(); at += kIdatBytes) {
      AppendChunk(&file, "IDAT", stream.data() + at, std::min(kIdatBytes, stream.size() - at));
    }
    AppendChunk(&file, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    throw EncodeError{EncodeFault::kEncode, kPngEncodeFailed, {}};
  }
  return file;
}

PngBytes EncodeImageWith(const uint8_t* rows, size_t length, const EncodeOptions& options,
                         unsigned threads) {
  if (!UsesFastEngine(options)) return EncodeImage(rows, length, options);
  FastEncodeJob job;
  StartFastEncode(rows, length, options, &job);
  std::vector<StripResult> results = RunStrips(job.plan, threads);
  return FinishFastEncode(job, &results);
}

unsigned EncodeThreads() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::max(1u, std::min(cpus, 8u));
}

}  // namespace pngmill
