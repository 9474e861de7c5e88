// sources: src/encode/filter.cc src/encode/filter_neon.cc src/encode/strips.cc src/encode/strip_coder.cc src/encode/fast_png.cc src/encode/cpus.cc src/encode/png_write.cc
//
// Drives the parallel encoder core with the options taken from the input's
// last eight bytes (size, pixel format, level, filter mask, strip size,
// threads, kernel set, how the rows split into blocks) and the rows from the
// rest. Every stream is inflated with zlib (which checks its header and
// Adler-32) and compared with the rows filtered here by an independent,
// plain statement of libpng's heuristic. With bit 3 of the last byte set,
// the whole file is written instead, by the engine (EncodeImageWith, engine
// 1, Adam7 or not, premultiplied or not) and by libpng (EncodeImage): the
// chunks before the image data and the inflated image data must be the same
// bytes. Any difference, or a failure the options do not explain, crashes on
// purpose.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encode/fast_png.h"
#include "encode/filter.h"
#include "encode/png_write.h"
#include "encode/strips.h"

namespace {

constexpr size_t kOptionBytes = 8;
constexpr uint32_t kMaxSide = 64;

struct Format {
  int colorType, bitDepth, channels;
};
constexpr Format kFormats[] = {{0, 1, 1},  {0, 2, 1},  {0, 4, 1}, {0, 8, 1},  {0, 16, 1},
                               {4, 8, 2},  {4, 16, 2}, {2, 8, 3}, {2, 16, 3}, {6, 8, 4},
                               {6, 16, 4}, {3, 1, 1},  {3, 4, 1}, {3, 8, 1}};

unsigned Magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

uint8_t Predict(int type, int a, int b, int c) {
  switch (type) {
    case 1:
      return static_cast<uint8_t>(a);
    case 2:
      return static_cast<uint8_t>(b);
    case 3:
      return static_cast<uint8_t>((a + b) / 2);
    case 4: {
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
    default:
      return 0;
  }
}

// One row the way libpng's png_write_find_filter picks it: None's sum when
// None is among several candidates, then each other candidate in order,
// kept only when strictly smaller; a lone candidate without any sums.
void FilterRow(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, unsigned candidates,
               std::vector<uint8_t>* out) {
  int chosen = -1;
  for (int type = 0; type < 5; ++type) {
    if (candidates == (0x08u << type)) chosen = type;
  }
  std::vector<uint8_t> best(row, row + n), trial(n);
  if (chosen < 0) {
    uint64_t least = UINT64_MAX - 256;
    chosen = 0;
    if ((candidates & 0x08) != 0) {
      least = 0;
      for (size_t i = 0; i < n; ++i) least += Magnitude(row[i]);
    }
    for (int type = 1; type < 5; ++type) {
      if ((candidates & (0x08u << type)) == 0) continue;
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= step ? row[i - step] : 0;
        const int b = prev != nullptr ? prev[i] : 0;
        const int c = i >= step && prev != nullptr ? prev[i - step] : 0;
        trial[i] = static_cast<uint8_t>(row[i] - Predict(type, a, b, c));
        sum += Magnitude(trial[i]);
      }
      if (sum < least) {
        least = sum;
        chosen = type;
        best = trial;
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const int a = i >= step ? row[i - step] : 0;
      const int b = prev != nullptr ? prev[i] : 0;
      const int c = i >= step && prev != nullptr ? prev[i - step] : 0;
      best[i] = static_cast<uint8_t>(row[i] - Predict(chosen, a, b, c));
    }
  }
  out->push_back(static_cast<uint8_t>(chosen));
  out->insert(out->end(), best.begin(), best.end());
}

uint32_t BigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The bytes before the first IDAT chunk, and the inflated image data.
void Split(const std::vector<uint8_t>& file, size_t expected, std::vector<uint8_t>* head,
           std::vector<uint8_t>* pixels) {
  std::vector<uint8_t> z;
  size_t first = 0;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = BigEndian(&file[at]);
    if (length > file.size() - at - 12) abort();
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
      if (first == 0) first = at;
      z.insert(z.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
    }
    at += 12 + length;
  }
  if (first == 0) abort();
  head->assign(file.begin(), file.begin() + first);
  pixels->resize(expected + 1);
  uLongf size = pixels->size();
  if (uncompress(pixels->data(), &size, z.data(), z.size()) != Z_OK) abort();
  pixels->resize(size);
}

// Bit 3: the whole file by both engines.
int CompareFiles(const uint8_t* data, uint32_t width, uint32_t height, const Format& format,
                 const uint8_t* options) {
  pngmill::EncodeOptions o;
  o.width = width;
  o.height = height;
  o.bitDepth = format.bitDepth;
  o.colorType = format.colorType;
  o.level = options[3] % 11 - 1;  // -1 to 9
  o.filter = options[4] & 0xF8;
  o.interlace = (options[7] & 16) != 0;
  o.premultipliedBgra = (options[7] & 32) != 0 && format.colorType == 6 && format.bitDepth == 8;
  if (format.colorType == 3) {  // every index has an entry
    o.palette.emplace(3u << format.bitDepth);
    for (size_t i = 0; i < o.palette->size(); ++i) (*o.palette)[i] = static_cast<uint8_t>(i * 7);
  }
  const size_t length =
      (static_cast<size_t>(width) * format.channels * format.bitDepth + 7) / 8 * height;
  std::vector<uint8_t> theirs, ours;
  try {
    theirs = pngmill::EncodeImage(data, length, o);
    o.engine = pngmill::kEngineFast;
    ours = pngmill::EncodeImageWith(data, length, o, 1 + options[6] % 4);
  } catch (const pngmill::EncodeError&) {
    abort();
  }
  std::vector<uint8_t> theirHead, ourHead, theirPixels, ourPixels;
  // The filtered data is at most 1 + 8 bytes per pixel per row, in every pass.
  const size_t most = (static_cast<size_t>(width) * 8 + 8) * height * 2;
  Split(theirs, most, &theirHead, &theirPixels);
  Split(ours, most, &ourHead, &ourPixels);
  if (ourHead != theirHead || ourPixels != theirPixels) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kOptionBytes) return 0;
  const uint8_t* options = data + size - kOptionBytes;
  const size_t pixelBytes = size - kOptionBytes;
  const uint32_t width = options[0] % kMaxSide + 1;
  // Bit 2 of the last byte makes the image 8 times taller, its rows taken
  // over and over from the input, to reach images of several strips at
  // the larger strip sizes.
  const uint32_t height = (options[1] % kMaxSide + 1) * ((options[7] & 4) ? 8 : 1);
  const Format& format = kFormats[options[2] % (sizeof kFormats / sizeof kFormats[0])];
  const int level = options[3] % 14;  // 13 is refused
  const unsigned mask = options[4];   // libpng's bits, 0 its default, low bits ignored
  const uint64_t stripBytes = (options[5] & 0x80) ? pngmill::kStripBytes : 1 + options[5] * 37u;
  const unsigned threads = 1 + options[6] % 4;
  const unsigned splits = options[7] % 4;  // the rows as 1 to 4 blocks
  const size_t rowBytes = (static_cast<size_t>(width) * format.channels * format.bitDepth + 7) / 8;
  const size_t step = (static_cast<size_t>(format.channels) * format.bitDepth + 7) / 8;
  if (pixelBytes < rowBytes || pixelBytes == 0) return 0;
  if ((options[7] & 4) == 0 && pixelBytes < rowBytes * height) return 0;
  // Each repeat of the input shifted by one, so that repeated rows differ.
  std::vector<uint8_t> pixels(rowBytes * height);
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<uint8_t>(data[i % pixelBytes] + i / pixelBytes);
  }
  data = pixels.data();
  if ((options[7] & 8) != 0) return CompareFiles(data, width, height, format, options);

  const std::vector<const pngmill::FilterKernels*> sets = pngmill::SupportedFilterKernels();
  pngmill::ImageDataInput input;
  input.step = step;
  input.filters = pngmill::CandidateFilters(mask, format.colorType, format.bitDepth, width, height);
  input.level = level;
  input.stripBytes = stripBytes;
  input.kernels = sets[options[6] / 4 % sets.size()];
  // Blocks start over with a zero row above, as Adam7 passes do.
  std::vector<uint8_t> want;
  uint32_t row = 0;
  for (unsigned block = 0; block <= splits; ++block) {
    const uint32_t end = block == splits ? height : row + (height - row) / 2;
    input.blocks.push_back(pngmill::RowBlock{data + row * rowBytes, rowBytes, rowBytes, end - row});
    for (uint32_t y = row; y < end; ++y) {
      FilterRow(data + y * rowBytes, y > row ? data + (y - 1) * rowBytes : nullptr, rowBytes, step,
                input.filters, &want);
    }
    row = end;
  }

  std::vector<uint8_t> stream;
  try {
    stream = pngmill::CompressImageData(input, threads, UINT64_MAX);
  } catch (const char* message) {
    if (level <= pngmill::kMaxStripLevel || message != pngmill::kStripsFailed) abort();
    return 0;
  }
  if (level > pngmill::kMaxStripLevel) abort();

  std::vector<uint8_t> inflated(want.size() + 1);
  uLongf length = inflated.size();
  if (uncompress(inflated.data(), &length, stream.data(), stream.size()) != Z_OK) abort();
  inflated.resize(length);
  if (inflated != want) abort();
  return 0;
}
