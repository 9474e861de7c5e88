// sources: src/decode/engine/chunks.cc src/decode/engine/text.cc src/decode/engine/unfilter.cc src/decode/engine/unfilter_neon.cc src/decode/engine/fast_read.cc src/decode/engine/overlap.cc src/decode/engine/whole_inflate.cc src/decode/engine/parallel.cc src/encode/filter.cc src/encode/filter_neon.cc src/encode/strips.cc src/encode/strip_coder.cc src/encode/fast_png.cc src/encode/png_write.cc src/encode/cpus.cc
//
// The strip-parallel decode (decode/engine/parallel.h) on files the fast
// encoder writes: it is taken (DecodeStrips says so) and gives the
// one-thread decode's pixels; on files whose index lies it is not, and the
// engine's answer stays the one-thread one; decodes at once share one set
// of helper threads. The JavaScript tests compare
// the same files with libpng, but cannot see which path ran.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decode/engine/fast_read.h"
#include "decode/engine/parallel.h"
#include "decode/strip_index.h"
#include "deflate_blocks.h"
#include "encode/fast_png.h"

namespace pngmill {
namespace {

using Bytes = std::vector<uint8_t>;

struct Picture {
  int64_t width, height, bitDepth, colorType;
  uint64_t stripBytes;  // 0: the encoder's own size
};

Bytes Encode(const Picture& p, Bytes* pixels) {
  EncodeOptions options;
  options.width = p.width;
  options.height = p.height;
  options.bitDepth = p.bitDepth;
  options.colorType = p.colorType;
  options.engine = kEngineFast;
  const uint64_t rowBytes = RowBytes(options.width, options.bitDepth, options.colorType);
  pixels->resize(static_cast<size_t>(rowBytes * p.height));
  std::mt19937 random(static_cast<unsigned>(p.width));
  for (size_t i = 0; i < pixels->size(); i++) {
    // Smooth with noise, so that every filter is picked somewhere.
    (*pixels)[i] = static_cast<uint8_t>(i / 7 % 251 + random() % 5);
  }
  FastEncodeJob job;
  StartFastEncode(pixels->data(), pixels->size(), options, &job);
  if (p.stripBytes != 0) {
    ImageDataInput input = job.plan.input;
    input.stripBytes = p.stripBytes;
    job.plan = PlanStrips(input);
  }
  std::vector<StripResult> results = RunStrips(job.plan, 4);
  return FinishFastEncode(job, &results);
}

// What a decode gives, for comparing two of them.
std::string Outcome(const Bytes& file, unsigned threads,
                    engine::Format format = engine::Format::kRaw) {
  engine::Options options;
  options.threads = threads;
  options.format = format;
  engine::Decoded decoded;
  std::string out;
  if (engine::FastDecode(file.data(), file.size(), options, &decoded)) {
    out.assign(reinterpret_cast<const char*>(decoded.pixels), decoded.size);
  } else {
    out = "failed: " + decoded.report.error;
  }
  for (const std::string& warning : decoded.report.warnings) out += "\nwarning: " + warning;
  engine::FreeDecoded(&decoded);
  return out;
}

// Whether the strips decode in parallel, into the rows the serial decode
// gives.
bool Parallel(const Bytes& file, unsigned threads = 4, uint64_t working = uint64_t{32} << 20) {
  engine::WalkResult walk;
  engine::Report report;
  if (!engine::WalkChunks(file.data(), file.size(), false, &walk, &report)) return false;
  Bytes image(static_cast<size_t>(walk.header.rowBytes * walk.header.height));
  if (!engine::DecodeStrips(file.data(), file.size(), walk, threads, working, image.data())) {
    return false;
  }
  // Compared whole, not printed: a mismatch would print megabytes.
  EXPECT_TRUE(std::string(image.begin(), image.end()) == Outcome(file, 1));
  return true;
}

// Whether the strips decode in parallel through a conversion, each row
// converted as the serial decode's rows would be: here every byte
// complemented, and the row's length and width written after it.
bool Converted(const Bytes& file) {
  engine::WalkResult walk;
  engine::Report report;
  if (!engine::WalkChunks(file.data(), file.size(), false, &walk, &report)) return false;
  const size_t rowBytes = static_cast<size_t>(walk.header.rowBytes);
  const engine::RowConversion conversion{
      [](const void* context, const uint8_t* row, uint8_t* out, uint32_t width) {
        const size_t n = *static_cast<const size_t*>(context);
        for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(~row[i]);
        std::memcpy(out + n, &width, sizeof width);
      },
      &rowBytes, rowBytes + sizeof(uint32_t)};
  Bytes image(conversion.outRowBytes * walk.header.height);
  if (!engine::DecodeStrips(file.data(), file.size(), walk, 4, uint64_t{32} << 20, image.data(),
                            &conversion)) {
    return false;
  }
  const std::string serial = Outcome(file, 1);
  Bytes want(image.size());
  const unsigned used = static_cast<unsigned>(uint64_t{walk.header.width} * walk.header.bitDepth *
                                              walk.header.channels % 8);
  for (uint32_t y = 0; y < walk.header.height; y++) {
    uint8_t* out = want.data() + y * conversion.outRowBytes;
    for (size_t i = 0; i < rowBytes; i++) out[i] = static_cast<uint8_t>(~serial[y * rowBytes + i]);
    // Padding bits come as the rows have them; the serial decode clears them.
    if (used != 0) {
      const uint8_t pixels = static_cast<uint8_t>(0xFF << (8 - used));
      out[rowBytes - 1] =
          static_cast<uint8_t>((out[rowBytes - 1] & pixels) |
                               (image[y * conversion.outRowBytes + rowBytes - 1] & ~pixels));
    }
    std::memcpy(out + rowBytes, &walk.header.width, sizeof(uint32_t));
  }
  EXPECT_TRUE(image == want);
  return true;
}

size_t FindChunk(const Bytes& file, const char* type) {
  size_t at = 8;
  while (at + 12 <= file.size()) {
    if (std::memcmp(file.data() + at + 4, type, 4) == 0) return at;
    at += 12 + Be32(file.data() + at);
  }
  return 0;
}

void FixCrc(Bytes* file, size_t at) {
  const uint32_t length = Be32(file->data() + at);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, file->data() + at + 4, length + 4));
  for (int i = 0; i < 4; i++)
    (*file)[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// An RGBA8 file of `stream` in IDATs of 8 KiB, indexed as two strips: rows
// 0 to `split` from the stream's byte 2, the rest from byte `second`.
Bytes TwoStripFile(uint32_t width, uint32_t height, uint32_t split, uint32_t second,
                   const Bytes& stream) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&file](const char* type, const Bytes& data) {
    const size_t at = file.size();
    file.resize(at + 12 + data.size());
    Put32(file.data() + at, static_cast<uint32_t>(data.size()));
    std::memcpy(file.data() + at + 4, type, 4);
    if (!data.empty()) std::memcpy(file.data() + at + 8, data.data(), data.size());
    FixCrc(&file, at);
  };
  Bytes ihdr(13, 0);
  Put32(ihdr.data(), width);
  Put32(ihdr.data() + 4, height);
  ihdr[8] = 8;
  ihdr[9] = 6;
  chunk("IHDR", ihdr);
  chunk("stRP", StripIndexData({{2, 0, split}, {second, split, height - split}}));
  for (size_t at = 0; at < stream.size(); at += 8192) {
    chunk("IDAT", Bytes(stream.begin() + static_cast<long>(at),
                        stream.begin() + static_cast<long>(std::min(stream.size(), at + 8192))));
  }
  chunk("IEND", {});
  return file;
}

TEST(ParallelDecode, FilesTheEncoderWritesDecodeInStrips) {
  for (const Picture& p : {Picture{1201, 900, 8, 6, 0}, Picture{600, 600, 8, 6, 40000},
                           Picture{8999, 1000, 1, 0, 100000}, Picture{700, 411, 16, 2, 0},
                           Picture{801, 700, 8, 4, 300000}}) {
    SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height) + " depth " +
                 std::to_string(p.bitDepth) + " type " + std::to_string(p.colorType));
    Bytes pixels;
    const Bytes file = Encode(p, &pixels);
    ASSERT_NE(FindChunk(file, "stRP"), 0u);
    EXPECT_TRUE(Parallel(file));
    EXPECT_TRUE(Parallel(file, 2));
    EXPECT_TRUE(Parallel(file, 64));
    EXPECT_TRUE(Outcome(file, 8) == Outcome(file, 1));
    // The RGBA formats, converted as the strips are rebuilt.
    for (engine::Format format : {engine::Format::kRgba8, engine::Format::kRgba16}) {
      EXPECT_TRUE(Outcome(file, 4, format) == Outcome(file, 1, format)) << int(format);
    }
    EXPECT_TRUE(Converted(file));
    // One thread, or no room for two strips: serial.
    EXPECT_FALSE(Parallel(file, 1));
    EXPECT_FALSE(Parallel(file, 4, 1 << 16));
  }
}

TEST(ParallelDecode, AnIndexThatLiesIsNotUsed) {
  Bytes pixels;
  const Bytes good = Encode(Picture{600, 600, 8, 6, 40000}, &pixels);
  const size_t index = FindChunk(good, "stRP");
  std::vector<StripEntry> strips;
  ASSERT_TRUE(ReadStripIndex(good.data() + index + 8, Be32(good.data() + index), 600, &strips));
  ASSERT_GT(strips.size(), 5u);
  // Each lie rewrites the chunk (with a good CRC) or the stream.
  const struct {
    const char* name;
    void (*lie)(Bytes* file, size_t index);
  } kLies[] = {
      {"an offset one byte late",
       [](Bytes* f, size_t at) {
         Put32(f->data() + at + 8 + 4 + 12 * 3, Be32(f->data() + at + 8 + 4 + 12 * 3) + 1);
       }},
      {"an offset one byte early",
       [](Bytes* f, size_t at) {
         Put32(f->data() + at + 8 + 4 + 12 * 3, Be32(f->data() + at + 8 + 4 + 12 * 3) - 1);
       }},
      {"two strips' rows swapped between them",
       [](Bytes* f, size_t at) {
         uint8_t* second = f->data() + at + 8 + 4 + 12;
         Put32(second + 8, Be32(second + 8) + 1);
         Put32(second + 12 + 4, Be32(second + 12 + 4) + 1);
         Put32(second + 12 + 8, Be32(second + 12 + 8) - 1);
       }},
  };
  for (const auto& lie : kLies) {
    SCOPED_TRACE(lie.name);
    Bytes file = good;
    lie.lie(&file, index);
    FixCrc(&file, index);
    EXPECT_FALSE(Parallel(file));
    EXPECT_TRUE(Outcome(file, 4) == Outcome(file, 1));
  }
  // A damaged stRP, a second one: the engine warns as libpng does, and
  // decodes on one thread.
  Bytes damaged = good;
  damaged[index + 8 + 5] ^= 1;
  EXPECT_FALSE(Parallel(damaged));
  EXPECT_TRUE(Outcome(damaged, 4) == Outcome(damaged, 1));
  EXPECT_NE(Outcome(damaged, 1).find("warning: stRP: CRC error"), std::string::npos);
  Bytes twice(good.begin(), good.begin() + static_cast<long>(index));
  const size_t chunkSize = 12 + Be32(good.data() + index);
  twice.insert(twice.end(), good.begin() + static_cast<long>(index),
               good.begin() + static_cast<long>(index + chunkSize));
  twice.insert(twice.end(), good.begin() + static_cast<long>(index), good.end());
  EXPECT_FALSE(Parallel(twice));
  EXPECT_TRUE(Outcome(twice, 4) == Outcome(twice, 1));
}

// A file made to fool a decoder that decodes a strip alone with an appended
// final block: strip 0 ends in a final stored block whose length runs past
// the strip, over exactly the block appended (its 5 header bytes and 32
// random ones), and whose rows end with those 5 header bytes. Decoded alone
// it comes out as its rows followed by the random bytes; read as one stream,
// the file ends in strip 0 and fails. The header bytes before the random
// ones give it away.
TEST(ParallelDecode, AStoredBlockRunningPastItsStripIsNotTakenForItsEnd) {
  const uint32_t width = 300, height = 600, rowSize = width * 4 + 1, split = 300;
  Bytes rows(size_t{rowSize} * height);
  std::mt19937 random(5);
  for (uint32_t y = 0; y < height; y++) {
    rows[size_t{y} * rowSize] = 0;
    for (uint32_t x = 1; x < rowSize; x++)
      rows[size_t{y} * rowSize + x] = static_cast<uint8_t>(random());
  }
  const uint8_t header[5] = {1, 32, 0, 0xDF, 0xFF};
  const size_t firstSize = size_t{split} * rowSize;
  std::memcpy(rows.data() + firstSize - 5, header, 5);
  // Strip 0: its rows but the last 5 bytes as stored blocks, the last one
  // final, 37 bytes longer than what is left of the strip.
  Bytes stream = {0x78, 0x9C};
  const size_t payload = firstSize - 5;
  size_t done = 0;
  while (done < payload) {
    const size_t left = payload - done;
    const bool last = left <= 60000;
    const size_t n = last ? left : 60000;
    const size_t stated = last ? n + 37 : n;
    stream.push_back(last ? 1 : 0);
    stream.push_back(static_cast<uint8_t>(stated));
    stream.push_back(static_cast<uint8_t>(stated >> 8));
    stream.push_back(static_cast<uint8_t>(~stated));
    stream.push_back(static_cast<uint8_t>(~stated >> 8));
    stream.insert(stream.end(), rows.begin() + static_cast<long>(done),
                  rows.begin() + static_cast<long>(done + n));
    done += n;
  }
  const uint32_t second = static_cast<uint32_t>(stream.size());
  // Strip 1: its rows, deflated on their own.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes deflated(deflateBound(&z, static_cast<uLong>(rows.size() - firstSize)));
  z.next_in = rows.data() + firstSize;
  z.avail_in = static_cast<uInt>(rows.size() - firstSize);
  z.next_out = deflated.data();
  z.avail_out = static_cast<uInt>(deflated.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.insert(stream.end(), deflated.begin(), deflated.begin() + static_cast<long>(z.total_out));
  deflateEnd(&z);
  const uint32_t adler =
      static_cast<uint32_t>(adler32(1, rows.data(), static_cast<uInt>(rows.size())));
  for (int i = 0; i < 4; i++) stream.push_back(static_cast<uint8_t>(adler >> (24 - 8 * i)));

  const Bytes file = TwoStripFile(width, height, split, second, stream);

  EXPECT_FALSE(Parallel(file));
  const std::string serial = Outcome(file, 1);
  EXPECT_EQ(serial.rfind("failed: ", 0), 0u) << serial.substr(0, 40);
  EXPECT_TRUE(Outcome(file, 4) == serial);
}

// A two-strip file whose second strip is one final dynamic block counting
// `litlenCodes` literal/length codes; zlib refuses more than 286, libdeflate
// reads them. Its strips decode in parallel only where the one-thread decode
// reads the stream, and the answer is that decode's either way.
TEST(ParallelDecode, AStripIsReadAsTheOneThreadDecodeReadsTheStream) {
  const uint32_t width = 300, height = 600, rowSize = width * 4 + 1, split = 300;
  const size_t firstSize = size_t{split} * rowSize;
  Bytes rows(size_t{rowSize} * height);
  std::mt19937 random(9);
  for (size_t i = 0; i < rows.size(); i++) rows[i] = i % rowSize == 0 ? 0 : random() & 0x7F;
  for (const unsigned litlenCodes : {258u, 287u}) {
    SCOPED_TRACE(std::to_string(litlenCodes) + " literal/length codes");
    // Strip 0: stored blocks, none final, so strip 1 starts on a byte.
    Bytes stream = {0x78, 0x01};
    for (size_t done = 0; done < firstSize;) {
      const size_t n = std::min<size_t>(60000, firstSize - done);
      stream.insert(stream.end(), {0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                   static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
      stream.insert(stream.end(), rows.begin() + static_cast<long>(done),
                    rows.begin() + static_cast<long>(done + n));
      done += n;
    }
    const uint32_t second = static_cast<uint32_t>(stream.size());
    const Bytes block = deflate_blocks::DynamicBlock(
        litlenCodes, 1, Bytes(rows.begin() + static_cast<long>(firstSize), rows.end()));
    // The block without its zlib header and Adler-32, then the whole image's.
    stream.insert(stream.end(), block.begin() + 2, block.end() - 4);
    const uint32_t adler =
        static_cast<uint32_t>(adler32(1, rows.data(), static_cast<uInt>(rows.size())));
    for (int i = 0; i < 4; i++) stream.push_back(static_cast<uint8_t>(adler >> (24 - 8 * i)));

    const Bytes file = TwoStripFile(width, height, split, second, stream);

    const std::string serial = Outcome(file, 1);
    const bool accepted = serial.rfind("failed: ", 0) != 0;
#ifdef PNGMILL_ISAL
    EXPECT_EQ(accepted, litlenCodes <= 286) << serial.substr(0, 60);
#endif
    EXPECT_EQ(Parallel(file), accepted);
    EXPECT_TRUE(Outcome(file, 4) == serial);
  }
}

}  // namespace
// The threads of this process, as the kernel counts them.
// A thread whose join has returned may still be listed for a moment, on its
// way out: the kernel marks it exiting (PF_EXITING in its flags) before it
// wakes the joiner.
bool Alive(const char* tid) {
  const std::string path = std::string("/proc/self/task/") + tid + "/stat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char stat[1024];
  const size_t got = std::fread(stat, 1, sizeof stat - 1, file);
  std::fclose(file);
  stat[got] = 0;
  const char* field = std::strrchr(stat, ')');
  // The flags are the 7th field after the name.
  for (int i = 0; field != nullptr && i < 7; i++) field = std::strchr(field + 1, ' ');
  return field != nullptr && (std::strtoul(field + 1, nullptr, 10) & 0x4) == 0;
}

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' && Alive(entry->d_name);
    closedir(dir);
  }
  return count;
}

// Decodes running at once, each allowed kThreads, run no more than
// kThreads - 1 helpers between them, whether for strips or for an
// overlapped decode (a file without the index, where the build has ISA-L).
TEST(ParallelDecode, DecodesAtOnceShareOneSetOfHelpers) {
  constexpr unsigned kThreads = 3;
  constexpr unsigned kDecoders = 6;
  Bytes pixels;
  const Bytes strips = Encode(Picture{1500, 1000, 8, 6, 0}, &pixels);
  // The same file without its index: one stream of no use to the strips.
  Bytes plain = strips;
  const size_t index = FindChunk(plain, "stRP");
  ASSERT_NE(index, 0u);
  plain.erase(plain.begin() + static_cast<long>(index),
              plain.begin() + static_cast<long>(index + 12 + Be32(plain.data() + index)));
  const std::string want = Outcome(strips, 1);
  ASSERT_TRUE(Outcome(plain, 1) == want);

  const size_t before = ThreadCount();
  std::atomic<bool> stop{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!stop) most = std::max(most.load(), ThreadCount());
  });
  std::atomic<unsigned> wrong{0};
  std::vector<std::thread> decoders;
  for (unsigned d = 0; d < kDecoders; d++) {
    decoders.emplace_back([&, d] {
      for (unsigned round = 0; round < 8; round++) {
        wrong += Outcome((d + round) % 2 == 0 ? strips : plain, kThreads) != want;
      }
    });
  }
  for (std::thread& decoder : decoders) decoder.join();
  stop = true;
  sampler.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_LE(most.load(), before + 1 + kDecoders + (kThreads - 1));
  EXPECT_GT(most.load(), before + kDecoders) << "the decoders ran at once";
}

}  // namespace pngmill
