// sources: src/decode/engine/chunks.cc src/decode/engine/text.cc src/decode/engine/unfilter.cc src/decode/engine/unfilter_neon.cc src/decode/engine/fast_read.cc src/decode/engine/overlap.cc src/decode/engine/whole_inflate.cc src/decode/engine/parallel.cc
//
// The decode engine against libpng, as one table: every PngSuite file and
// every file built or damaged below, in each format, with and without text,
// must give the same decision, failure kind, pixels, chunk values and text
// (libpng_oracle.h). Then the unfilter kernels against their scalar
// references.
//
// Deliberate differences from the libpng path (the comparison here checks
// decisions, failure kinds, pixels, chunk values and text, not the words of
// messages or warnings):
// - Failure messages are libpng's words for the same fault; where a file has
//   two faults the engine names the one libpng meets first, except that a
//   chunk before IDAT cut short is reported as such before the checks of
//   the chunk's contents that libpng would make while reading it.
// - For the RGBA formats the engine holds the file's own rows in one block
//   before converting them, where libpng converts row by row: a file whose
//   raw rows exceed what memory allows fails with kMemory on the engine only
//   (raw rows are at most about twice the 0x3FFFFFFF-byte limit on output).
// - Warnings: the engine gives libpng's words for the faults that decide
//   something, but not every warning libpng prints (none for sBIT, hIST,
//   sCAL, pCAL, sPLT or eXIf contents, "Saving unknown chunk", the tRNS
//   sample-range warning's exact cases aside), and may order them otherwise.
// - Incomplete Huffman codes (IsIncompleteCodeRefusal, fast_read.h; no
//   encoder writes one): zlib refuses them; libdeflate reads the spare
//   codeword of a one-symbol code as the symbol, and ISA-L's inflater
//   (overlap.cc, where the build has it, for large images) takes an
//   incomplete code whose spare codewords are never used. So the engine's
//   one-call and overlapped inflates decode such a stream where libpng (and
//   the engine's zlib path, for images decoded a row at a time) refuses it.
//   The rows must still match the Adler-32.
// The recognition of the published sRGB ICC profiles (which turns an iCCP
// into sRGB as well) is ported from libpng and checked with the one profile
// in test/fixtures/profiles.
#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decode/chunk_walk.h"
#include "decode/engine/fast_read.h"
#include "decode/engine/overlap.h"
#include "decode/engine/unfilter.h"
#include "deflate_blocks.h"
#include "libpng_oracle.h"

namespace {

using pngmill::engine::Decoded;
using pngmill::engine::FastDecode;
using pngmill::engine::Format;
using pngmill::engine::Options;
using Bytes = std::vector<uint8_t>;
using deflate_blocks::DynamicBlock;
using deflate_blocks::FixedBlockWith;

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> SuiteFiles() {
  std::vector<std::string> files;
  const char* dir = "test/fixtures/pngsuite";
  if (DIR* d = opendir(dir)) {
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".png") {
        files.push_back(std::string(dir) + "/" + name);
      }
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Decodes `file` with both engines in every format, text on and off; returns
// the first difference, "" when none.
std::string Compare(const Bytes& file, bool* accepted = nullptr) {
  const Format formats[] = {Format::kRaw, Format::kRgba8, Format::kRgba16};
  for (Format format : formats) {
    for (bool text : {true, false}) {
      Options options;
      options.format = format;
      options.readText = text;
      options.threads = 2;  // room for the overlapped path
      Decoded theirs;
      pngmill::oracle::LibpngDecode(file.data(), file.size(), options, &theirs);
      // At once, and a row at a time (what a large image gets).
      std::string difference;
      for (uint64_t working : {pngmill::engine::kWorkingBytes, uint64_t{0}}) {
        options.workingBytes = working;
        Decoded mine;
        FastDecode(file.data(), file.size(), options, &mine);
        if (difference.empty()) {
          difference = pngmill::oracle::Difference(mine, theirs);
          if (!difference.empty() && working == 0) difference = "by rows: " + difference;
        }
        if (accepted != nullptr) *accepted = mine.report.failure == pngmill::engine::Failure::kNone;
        pngmill::engine::FreeDecoded(&mine);
      }
      pngmill::engine::FreeDecoded(&theirs);
      if (!difference.empty()) {
        return "format " + std::to_string(static_cast<int>(format)) + (text ? " text: " : ": ") +
               difference;
      }
    }
  }
  return "";
}

TEST(DecodeEngine, AgreesWithLibpngOnThePngSuite) {
  std::vector<std::string> files = SuiteFiles();
  ASSERT_GT(files.size(), 150u);
  for (const std::string& path : files) {
    EXPECT_EQ(Compare(ReadFile(path)), "") << path;
  }
}

// ---------------------------------------------------------------------------
// Files built here.

uint32_t Crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32(0, p, n)); }

void Put32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Chunk(Bytes& out, const char* type, const Bytes& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, Crc(&out[start], data.size() + 4));
}

Bytes Signature() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }

Bytes Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color, uint8_t interlace = 0) {
  Bytes d;
  Put32(d, w);
  Put32(d, h);
  d.push_back(depth);
  d.push_back(color);
  d.push_back(0);
  d.push_back(0);
  d.push_back(interlace);
  return d;
}

Bytes Deflate(const Bytes& raw, int windowBits = 15) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, raw.size()) + 16);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Filtered rows of a w x h RGB8 image with varied filters and content.
Bytes Rows(uint32_t w, uint32_t h, unsigned bpp = 3, int filter = -1, uint32_t seed = 1) {
  std::mt19937 random(seed);
  Bytes raw;
  for (uint32_t y = 0; y < h; y++) {
    raw.push_back(static_cast<uint8_t>(filter >= 0 ? filter : y % 5));
    for (uint32_t x = 0; x < w * bpp; x++) raw.push_back(static_cast<uint8_t>(random() % 7 + x));
  }
  return raw;
}

struct Builder {
  Bytes ihdr = Ihdr(16, 16, 8, 2);
  std::vector<std::pair<std::string, Bytes>> before;  // chunks before IDAT
  Bytes stream = Deflate(Rows(16, 16));
  std::vector<size_t> splits;  // IDAT boundaries inside the stream
  std::vector<std::pair<std::string, Bytes>> after;
  Bytes Build() const {
    Bytes out = Signature();
    Chunk(out, "IHDR", ihdr);
    for (auto& c : before) Chunk(out, c.first.c_str(), c.second);
    size_t at = 0;
    std::vector<size_t> cuts = splits;
    cuts.push_back(stream.size());
    for (size_t cut : cuts) {
      Chunk(out, "IDAT", Bytes(stream.begin() + at, stream.begin() + cut));
      at = cut;
    }
    for (auto& c : after) Chunk(out, c.first.c_str(), c.second);
    Chunk(out, "IEND", {});
    return out;
  }
};

// Offset of the n-th chunk named `type` (its length field).
size_t FindChunk(const Bytes& file, const char* type, int n = 0) {
  size_t at = 8;
  while (at + 8 <= file.size()) {
    uint32_t length = pngmill::Be32(&file[at]);
    if (std::memcmp(&file[at + 4], type, 4) == 0 && n-- == 0) return at;
    at += size_t{length} + 12;
  }
  return 0;
}

void BreakCrc(Bytes& file, const char* type, int n = 0) {
  size_t at = FindChunk(file, type, n);
  file[at + 8 + pngmill::Be32(&file[at])] ^= 1;
}

struct Case {
  const char* name;
  Bytes file;
  int accepted;  // 1 accepted, 0 refused, -1 either (only agreement matters)
};

Bytes Text(const std::string& keyword, const std::string& text) {
  Bytes d(keyword.begin(), keyword.end());
  d.push_back(0);
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

std::vector<Case> BuiltCases() {
  std::vector<Case> cases;
  Builder plain;
  cases.push_back({"plain RGB8", plain.Build(), 1});
  {
    Bytes f = plain.Build();
    for (size_t cut = 8; cut < f.size(); cut += 7) {
      cases.push_back({"cut short", Bytes(f.begin(), f.begin() + cut), -1});
    }
    cases.push_back({"no IEND", Bytes(f.begin(), f.end() - 12), 1});
    cases.push_back({"IEND cut", Bytes(f.begin(), f.end() - 3), 1});
  }
  for (const char* type : {"IHDR", "IDAT", "IEND"}) {
    Bytes f = plain.Build();
    BreakCrc(f, type);
    cases.push_back({"bad CRC on a critical chunk", f, std::strcmp(type, "IEND") == 0 ? 1 : 0});
  }
  {
    Builder b = plain;
    b.before = {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"tIME", {0x07, 0xE6, 1, 2, 3, 4, 5}}};
    Bytes f = b.Build();
    BreakCrc(f, "gAMA");
    cases.push_back({"bad CRC on an ancillary chunk", f, 1});
    b.before.push_back({"PLTE", {1, 2, 3, 4, 5, 6}});
    f = b.Build();
    BreakCrc(f, "PLTE");
    cases.push_back({"bad CRC on PLTE of an RGB image", f, 0});
  }
  {
    Builder b = plain;
    b.stream = Deflate(Rows(16, 16, 3, 5));
    cases.push_back({"filter type 5", b.Build(), 0});
    b.stream = Deflate(Rows(16, 15));
    cases.push_back({"stream one row short", b.Build(), 0});
    b.stream = Deflate(Rows(16, 17));
    cases.push_back({"stream one row long", b.Build(), 1});
    Bytes rows = Rows(16, 16);
    rows.push_back(0);
    b.stream = Deflate(rows);
    cases.push_back({"stream one byte long", b.Build(), 1});
    b.stream = Deflate(Rows(16, 16));
    b.stream.push_back(0x42);
    cases.push_back({"bytes after the stream", b.Build(), 1});
    b.stream = Deflate(Rows(16, 16));
    b.stream.back() ^= 0x10;
    cases.push_back({"bad Adler-32", b.Build(), -1});
    b.splits = {b.stream.size() - 2};
    cases.push_back({"bad Adler-32 in a second IDAT", b.Build(), -1});
    b.stream = Deflate(Rows(16, 16));
    b.stream.resize(b.stream.size() - 4);
    b.splits = {};
    cases.push_back({"no Adler-32", b.Build(), -1});
  }
  {
    Builder b = plain;
    b.ihdr = Ihdr(64, 64, 8, 2);
    b.stream = Deflate(Rows(64, 64));
    for (size_t i = 1; i < b.stream.size(); i += 1 + i / 3) b.splits.push_back(i);
    cases.push_back({"many small IDATs", b.Build(), 1});
    b.splits = {0, 0, 5, 5, 5};
    cases.push_back({"empty IDATs", b.Build(), 1});
    b.ihdr = Ihdr(64, 64, 8, 2);
    b.splits = {b.stream.size() / 2};
    Bytes f = b.Build();
    // A tEXt chunk between the two IDATs.
    size_t second = FindChunk(f, "IDAT", 1);
    Bytes text;
    Chunk(text, "tEXt", Text("a", "b"));
    Bytes between(f.begin(), f.begin() + second);
    between.insert(between.end(), text.begin(), text.end());
    between.insert(between.end(), f.begin() + second, f.end());
    cases.push_back({"a chunk between IDATs", between, 0});
    BreakCrc(f, "IDAT", 1);
    cases.push_back({"bad CRC on the second IDAT", f, 0});
  }
  {
    Builder b = plain;
    b.stream = Deflate(Rows(16, 16));
    Bytes f = b.Build();
    Bytes extra;
    Chunk(extra, "IDAT", Bytes{1, 2, 3});
    f.insert(f.end() - 12, extra.begin(), extra.end());
    cases.push_back({"an IDAT after the stream's end", f, 1});
  }
  {
    // A zlib header that promises a 512-byte window over a stream that
    // reaches further back.
    Builder b;
    b.ihdr = Ihdr(400, 8, 8, 2);
    Bytes rows;
    for (int y = 0; y < 8; y++) {
      rows.push_back(0);
      for (int x = 0; x < 1200; x++) rows.push_back(static_cast<uint8_t>((x * 7) % 251));
    }
    b.stream = Deflate(rows);
    b.stream[0] = 0x28;  // CINFO 2
    b.stream[1] = static_cast<uint8_t>((b.stream[1] & 0xE0));
    b.stream[1] =
        static_cast<uint8_t>(b.stream[1] + (31 - ((b.stream[0] << 8 | b.stream[1]) % 31)) % 31);
    cases.push_back({"window smaller than its distances", b.Build(), -1});
    b.stream[0] = 0x88;  // CINFO 8
    cases.push_back({"window size over 32 KiB", b.Build(), 0});
  }
  {
    // 2,048 bytes of image data whose last row repeats the first, 1,792
    // bytes back: a 2 KiB window holds all of it (read with libdeflate at
    // once), a 1 KiB window is too small for the distance.
    Builder b;
    b.ihdr = Ihdr(255, 8, 8, 0);
    Bytes rows = Rows(255, 8, 1, 0, 3);
    std::copy(rows.begin(), rows.begin() + 256, rows.end() - 256);
    b.stream = Deflate(rows);
    auto setWindow = [&b](uint8_t cinfo) {
      b.stream[0] = static_cast<uint8_t>(cinfo << 4 | 8);
      b.stream[1] = static_cast<uint8_t>(b.stream[1] & 0xE0);
      b.stream[1] =
          static_cast<uint8_t>(b.stream[1] + (31 - ((b.stream[0] << 8 | b.stream[1]) % 31)) % 31);
    };
    setWindow(3);
    cases.push_back({"a small window that holds the whole image", b.Build(), 1});
    setWindow(2);
    cases.push_back({"a small window short of a distance", b.Build(), 0});
  }
  {
    Builder b = plain;
    b.before = {{"xYZw", {1, 2, 3}}};
    cases.push_back({"unknown ancillary chunk", b.Build(), 1});
    b.before = {{"XYZw", {1, 2, 3}}};
    cases.push_back({"unknown critical chunk", b.Build(), 0});
  }
  for (uint32_t w : {1000000u, 1000001u}) {
    Builder b;
    b.ihdr = Ihdr(w, 1, 1, 0);
    b.stream = Deflate(Bytes(1 + (w + 7) / 8, 0));
    cases.push_back({"width at and over the limit", b.Build(), w <= 1000000 ? 1 : 0});
  }
  {
    Builder b;
    b.ihdr = Ihdr(1, 1, 8, 1);
    cases.push_back({"colour type 1", b.Build(), 0});
    b.ihdr = Ihdr(1, 1, 4, 2);
    cases.push_back({"RGB at 4 bits", b.Build(), 0});
    b.ihdr = Ihdr(0, 1, 8, 2);
    cases.push_back({"width 0", b.Build(), 0});
  }
  {
    // Palette rules.
    Builder b;
    b.ihdr = Ihdr(8, 8, 2, 3);
    Bytes rows;
    for (int y = 0; y < 8; y++) {
      rows.push_back(static_cast<uint8_t>(y % 5));
      rows.push_back(static_cast<uint8_t>(y * 37));
      rows.push_back(static_cast<uint8_t>(0xE4));
    }
    b.stream = Deflate(rows);
    cases.push_back({"palette image without PLTE", b.Build(), 0});
    b.before = {{"PLTE", Bytes(3 * 6, 9)}, {"tRNS", {0, 128, 255, 7, 9}}};
    cases.push_back({"PLTE over 2^depth entries, tRNS", b.Build(), 1});
    b.before = {{"PLTE", Bytes(3 * 2, 200)}, {"tRNS", {0, 128, 255}}};
    cases.push_back({"indices beyond the palette, tRNS too long", b.Build(), 1});
    b.before = {{"tRNS", {0}}, {"PLTE", Bytes(6, 1)}};
    cases.push_back({"tRNS before PLTE", b.Build(), 1});
    b.before = {{"PLTE", Bytes(6, 1)}, {"PLTE", Bytes(6, 1)}};
    cases.push_back({"two PLTE", b.Build(), 0});
    b.before = {{"PLTE", {}}};
    cases.push_back({"empty PLTE", b.Build(), 0});
    b.before = {{"PLTE", Bytes(7, 1)}};
    cases.push_back({"PLTE of 7 bytes", b.Build(), 0});
    b.before = {{"PLTE", Bytes(6, 1)}, {"bKGD", {1}}, {"bKGD", {0}}, {"hIST", {0, 1, 0, 2}}};
    cases.push_back({"bKGD twice, hIST", b.Build(), 1});
    b.before = {{"PLTE", Bytes(6, 1)}, {"bKGD", {5}}};
    cases.push_back({"bKGD index beyond the palette", b.Build(), 1});
  }
  {
    // Grey and RGB transparency and background, at several depths.
    for (uint8_t depth : {1, 2, 4, 8, 16}) {
      Builder b;
      b.ihdr = Ihdr(13, 5, depth, 0, depth == 4 ? 1 : 0);
      Bytes raw;
      std::mt19937 random(depth);
      uint32_t rowBytes = (13 * depth + 7) / 8;
      // Adam7 for depth 4: seven passes of rows, built as one image's worth
      // of random filtered bytes is not valid; use the plain layout instead.
      b.ihdr[12] = 0;
      for (int y = 0; y < 5; y++) {
        raw.push_back(0);
        for (uint32_t x = 0; x < rowBytes; x++) raw.push_back(static_cast<uint8_t>(random()));
      }
      b.stream = Deflate(raw);
      b.before = {{"tRNS", {0x01, static_cast<uint8_t>(random())}},
                  {"bKGD", {0, static_cast<uint8_t>(depth == 16 ? 77 : 1)}}};
      cases.push_back({"grey tRNS and bKGD", b.Build(), 1});
      b.before = {{"tRNS", {0x00, 0x01}}, {"bKGD", {1, 1}}};
      cases.push_back({"grey tRNS, bKGD out of range", b.Build(), 1});
    }
    Builder b;
    Bytes raw = Rows(16, 16, 3, 0, 9);
    for (size_t i = 1; i < raw.size(); i += 3) raw[i] = raw[i + 1] = raw[i + 2] = 3;
    b.stream = Deflate(raw);
    b.before = {{"tRNS", {1, 3, 0, 3, 0, 3}}};
    cases.push_back({"RGB tRNS matching the low bytes", b.Build(), 1});
    b.before = {{"tRNS", {0, 3, 0, 3, 0, 3}}, {"PLTE", Bytes(6, 1)}};
    cases.push_back({"RGB tRNS then a suggested PLTE", b.Build(), 1});
    b.before = {{"tRNS", {0, 3, 0, 3}}};
    cases.push_back({"RGB tRNS of the wrong length", b.Build(), 1});
    b.ihdr = Ihdr(16, 16, 8, 6);
    b.stream = Deflate(Rows(16, 16, 4));
    b.before = {{"tRNS", {0, 3, 0, 3, 0, 3}}};
    cases.push_back({"tRNS with an alpha channel", b.Build(), 1});
  }
  {
    // The colour space chunks.
    Bytes srgbChrm = {0, 0, 0x7A, 0x26, 0, 0, 0x80, 0x84, 0, 0, 0xFA, 0,    0, 0, 0x80, 0xE8,
                      0, 0, 0x75, 0x30, 0, 0, 0xEA, 0x60, 0, 0, 0x3A, 0x98, 0, 0, 0x17, 0x70};
    Bytes farChrm = srgbChrm;
    farChrm[11] = 0x20;
    Bytes badChrm(32, 0);
    const std::vector<std::vector<std::pair<std::string, Bytes>>> sets = {
        {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"sRGB", {0}}},
        {{"gAMA", {0, 1, 0, 0}}, {"sRGB", {1}}},
        {{"sRGB", {2}}, {"gAMA", {0, 1, 0, 0}}},
        {{"sRGB", {0}}, {"sRGB", {0}}},
        {{"sRGB", {7}}, {"gAMA", {0, 0, 0xB1, 0x8F}}},
        {{"gAMA", {0, 0, 0, 1}}},
        {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"gAMA", {0, 0, 0xB1, 0x8F}}},
        {{"gAMA", {0x80, 0, 0, 0}}},
        {{"gAMA", {0, 0, 1}}},
        {{"cHRM", srgbChrm}, {"sRGB", {0}}, {"gAMA", {0, 0, 0xB1, 0x8F}}},
        {{"sRGB", {0}}, {"cHRM", farChrm}, {"gAMA", {0, 0, 0xB1, 0x8F}}},
        {{"cHRM", farChrm}, {"sRGB", {3}}},
        {{"cHRM", srgbChrm}, {"cHRM", srgbChrm}, {"gAMA", {0, 0, 0xB1, 0x8F}}},
        {{"cHRM", badChrm}, {"gAMA", {0, 0, 0xB1, 0x8F}}},
        {{"PLTE", Bytes(6, 1)}, {"gAMA", {0, 0, 0xB1, 0x8F}}, {"sRGB", {0}}},
    };
    for (size_t i = 0; i < sets.size(); i++) {
      Builder b;
      b.before = sets[i];
      static std::vector<std::string> names;
      names.push_back("colour space set " + std::to_string(i));
      cases.push_back({names.back().c_str(), b.Build(), 1});
    }
    // A small but well-formed ICC profile header with no tags.
    Bytes profile(132, 0);
    profile[3] = 132;
    std::memcpy(&profile[12], "mntr", 4);
    std::memcpy(&profile[16], "RGB ", 4);
    std::memcpy(&profile[20], "XYZ ", 4);
    std::memcpy(&profile[36], "acsp", 4);
    auto iccp = [](const std::string& name, const Bytes& p) {
      Bytes d(name.begin(), name.end());
      d.push_back(0);
      d.push_back(0);
      Bytes z = Deflate(p);
      d.insert(d.end(), z.begin(), z.end());
      return d;
    };
    Builder b;
    b.before = {{"iCCP", iccp("Display", profile)}, {"gAMA", {0, 0, 0xB1, 0x8F}}};
    cases.push_back({"iCCP", b.Build(), 1});
    Bytes f = b.Build();
    BreakCrc(f, "iCCP");
    cases.push_back({"iCCP with a bad CRC", f, 1});
    b.before = {{"iCCP", iccp("Display", profile)}, {"sRGB", {0}}};
    cases.push_back({"iCCP then sRGB", b.Build(), 1});
    b.before = {{"sRGB", {0}}, {"iCCP", iccp("Display", profile)}};
    cases.push_back({"sRGB then iCCP", b.Build(), 1});
    Bytes grey = profile;
    std::memcpy(&grey[16], "GRAY", 4);
    b.before = {{"iCCP", iccp("g", grey)}, {"gAMA", {0, 0, 0xB1, 0x8F}}};
    cases.push_back({"grey profile on an RGB image", b.Build(), 1});
    Bytes tagged = profile;
    tagged.resize(132 + 12 + 8);
    tagged[3] = static_cast<uint8_t>(tagged.size());
    tagged[131] = 1;
    tagged[132 + 7] = 144;
    tagged[132 + 11] = 20;
    b.before = {{"iCCP", iccp("t", tagged)}};
    cases.push_back({"profile tag outside the profile", b.Build(), 1});
    Bytes cut = iccp("c", profile);
    cut.resize(cut.size() - 10);
    b.before = {{"iCCP", cut}};
    cases.push_back({"profile stream cut short", b.Build(), 1});
    b.before = {{"iCCP", iccp("", profile)}};
    cases.push_back({"profile without a name", b.Build(), 1});
    // A published sRGB profile (one libpng knows to be wrong, and takes as
    // sRGB all the same), an edited copy of it, and it beside an sRGB chunk.
    std::ifstream in("test/fixtures/profiles/srgb-iec61966-2.1.icc", std::ios::binary);
    const Bytes srgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(srgb.size(), 3144u);
    b.before = {{"iCCP", iccp("sRGB", srgb)}};
    cases.push_back({"published sRGB profile", b.Build(), 1});
    Bytes edited = srgb;
    edited[200] ^= 1;
    b.before = {{"iCCP", iccp("sRGB", edited)}};
    cases.push_back({"edited sRGB profile", b.Build(), 1});
    b.before = {{"iCCP", iccp("sRGB", srgb)}, {"sRGB", {0}}};
    cases.push_back({"sRGB profile then sRGB", b.Build(), 1});
    b.before = {{"sRGB", {1}}, {"gAMA", {0, 0, 0xB1, 0x8E}}, {"iCCP", iccp("sRGB", srgb)}};
    cases.push_back({"sRGB, gAMA 45454, sRGB profile", b.Build(), 1});
  }
  {
    // The other chunks the image reports.
    const std::vector<std::vector<std::pair<std::string, Bytes>>> sets = {
        {{"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}},
         {"oFFs", {0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 9, 0}}},
        {{"pHYs", {0, 0, 1, 0, 0, 0, 1, 0, 0}}, {"pHYs", {0, 0, 2, 0, 0, 0, 1, 0, 0}}},
        {{"pHYs", {0, 0, 1, 0, 0, 0, 1, 0}}},
        {{"oFFs", {0, 0, 1, 0, 0, 0, 1, 0, 1}}},
        {{"tIME", {0x07, 0xE6, 13, 2, 3, 4, 5}}},
        {{"tIME", {0x07, 0xE6, 12, 31, 23, 59, 60}}, {"tIME", {0x07, 0xE6, 1, 1, 1, 1, 1}}},
        {{"bKGD", {0, 1, 0, 2, 0, 3}}},
        {{"bKGD", {1, 1, 0, 2, 0, 3}}},
        {{"sBIT", {5, 6, 5}}, {"sCAL", {1, '1', 0, '2'}}, {"eXIf", {'M', 'M', 0, 42}}},
    };
    for (const auto& set : sets) {
      Builder b;
      b.before = set;
      cases.push_back({"ancillary chunks", b.Build(), 1});
    }
    Builder b;
    Bytes f = b.Build();
    Bytes head;
    Chunk(head, "tEXt", Text("Title", "before IHDR"));
    f.insert(f.begin() + 8, head.begin(), head.end());
    cases.push_back({"text before IHDR", f, 1});
    Bytes gama;
    Chunk(gama, "gAMA", {0, 0, 0xB1, 0x8F});
    f = b.Build();
    f.insert(f.begin() + 8, gama.begin(), gama.end());
    cases.push_back({"gAMA before IHDR", f, 0});
  }
  {
    // Text.
    auto ztxt = [](const std::string& key, const std::string& text, uint8_t method) {
      Bytes d(key.begin(), key.end());
      d.push_back(0);
      d.push_back(method);
      Bytes z = Deflate(Bytes(text.begin(), text.end()));
      d.insert(d.end(), z.begin(), z.end());
      return d;
    };
    auto itxt = [](const std::string& key, uint8_t flag, const std::string& lang,
                   const std::string& translated, const std::string& text) {
      Bytes d(key.begin(), key.end());
      d.push_back(0);
      d.push_back(flag);
      d.push_back(0);
      d.insert(d.end(), lang.begin(), lang.end());
      d.push_back(0);
      d.insert(d.end(), translated.begin(), translated.end());
      d.push_back(0);
      if (flag == 1) {
        Bytes z = Deflate(Bytes(text.begin(), text.end()));
        d.insert(d.end(), z.begin(), z.end());
      } else {
        d.insert(d.end(), text.begin(), text.end());
      }
      return d;
    };
    Builder b;
    b.before = {{"tEXt", Text("Title", "A picture")},
                {"zTXt", ztxt("Comment", std::string(5000, 'x'), 0)},
                {"zTXt", ztxt("Bad", "method", 1)},
                {"iTXt", itxt("Author", 0, "en", "Autor", "\xC3\xA9")},
                {"iTXt", itxt("Description", 1, "", "", "packed")},
                {"tEXt", Text("", "no keyword")},
                {"tEXt", Text(std::string(80, 'k'), "long keyword")},
                {"tEXt", {'n', 'o', 'n', 'u', 'l'}},
                {"tEXt", {}}};
    cases.push_back({"text chunks", b.Build(), 1});
    Bytes f = b.Build();
    BreakCrc(f, "tEXt");
    cases.push_back({"text with a bad CRC", f, 1});
    Bytes damaged = ztxt("Comment", "some text", 0);
    damaged[damaged.size() - 3] ^= 0xFF;
    b.before = {{"zTXt", damaged}};
    cases.push_back({"damaged zTXt", b.Build(), 1});
  }
  {
    // Adam7 over every small size, every depth and colour type.
    struct Kind {
      uint8_t depth, color;
    };
    const Kind kinds[] = {{1, 0}, {2, 3}, {4, 0}, {8, 2}, {16, 6}, {8, 4}, {16, 0}};
    for (const Kind& k : kinds) {
      for (uint32_t size : {1u, 2u, 3u, 5u, 9u, 17u}) {
        Builder b;
        b.ihdr = Ihdr(size, size + 1, k.depth, k.color, 1);
        static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        unsigned bits = k.depth * kChannels[k.color];
        Bytes raw;
        std::mt19937 random(size * 31 + k.depth);
        for (unsigned p = 0; p < 7; p++) {
          static const unsigned sx[7] = {0, 4, 0, 2, 0, 1, 0}, sy[7] = {0, 0, 4, 0, 2, 0, 1},
                                dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
          uint32_t w = size > sx[p] ? (size - sx[p] + dx[p] - 1) / dx[p] : 0;
          uint32_t h = size + 1 > sy[p] ? (size + 1 - sy[p] + dy[p] - 1) / dy[p] : 0;
          if (w == 0 || h == 0) continue;
          for (uint32_t y = 0; y < h; y++) {
            raw.push_back(static_cast<uint8_t>(random() % 5));
            for (uint32_t x = 0; x < (w * bits + 7) / 8; x++) {
              raw.push_back(static_cast<uint8_t>(random()));
            }
          }
        }
        b.stream = Deflate(raw);
        if (k.color == 3) b.before = {{"PLTE", Bytes(3 * 3, 77)}, {"tRNS", {9, 0}}};
        cases.push_back({"Adam7", b.Build(), 1});
      }
    }
  }
  return cases;
}

// A 16 x 16 16-bit grey file whose stream reaches the unused codeword of a
// one-symbol code (found by the frames fuzzer). libdeflate reads it as the
// symbol; ISA-L, which inflates it where the build has it
// (whole_inflate.h), refuses it as zlib does.
TEST(DecodeEngine, ReadsTheUnusedCodewordOfAOneSymbolCode) {
  const char hex[] =
      "89504e470d0a1a0a0000000d49484452000000100000001010000000006a087cfe00000016494441542891636490"
      "b7c30b981e1000e30a869302000687ab9200c92d470000000049454e44ae426082";
  Bytes file;
  for (size_t i = 0; hex[i] != 0; i += 2) {
    file.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  Options options;
  Decoded theirs;
  pngmill::oracle::LibpngDecode(file.data(), file.size(), options, &theirs);
  EXPECT_NE(theirs.report.failure, pngmill::engine::Failure::kNone);
  EXPECT_TRUE(pngmill::engine::IsIncompleteCodeRefusal(theirs.report.error)) << theirs.report.error;
  Decoded mine;
  FastDecode(file.data(), file.size(), options, &mine);
#ifdef PNGMILL_ISAL
  EXPECT_EQ(mine.report.failure, theirs.report.failure);
  EXPECT_EQ(mine.report.error, theirs.report.error);
#else
  EXPECT_EQ(mine.report.failure, pngmill::engine::Failure::kNone) << mine.report.error;
#endif
  EXPECT_EQ(pngmill::oracle::Difference(mine, theirs), "");
  pngmill::engine::FreeDecoded(&mine);
  pngmill::engine::FreeDecoded(&theirs);
}

// Streams zlib refuses that libdeflate takes: it neither limits the codes a
// dynamic block counts nor refuses the two fixed literal/length codes past
// 285. ISA-L inflates them where the build has it (whole_inflate.h), and
// refuses them as zlib does: the same verdict and words as libpng's,
// without the leniency the comparison allows.
#ifdef PNGMILL_ISAL
TEST(DecodeEngine, RefusesTheCodesZlibRefuses) {
  Bytes rows = {0};
  rows.insert(rows.end(), 259, 65);
  const struct {
    const char* name;
    Bytes ihdr;
    Bytes stream;
    bool accepted;
  } cases[] = {
      {"a dynamic block as an encoder writes it", Ihdr(1, 1, 8, 0), DynamicBlock(258, 1, {0, 65}),
       true},
      {"287 literal/length codes", Ihdr(1, 1, 8, 0), DynamicBlock(287, 1, {0, 65}), false},
      {"288 literal/length codes", Ihdr(1, 1, 8, 0), DynamicBlock(288, 1, {0, 65}), false},
      {"31 distance codes", Ihdr(1, 1, 8, 0), DynamicBlock(258, 31, {0, 65}), false},
      {"32 distance codes", Ihdr(1, 1, 8, 0), DynamicBlock(258, 32, {0, 65}), false},
      {"fixed code 286", Ihdr(259, 1, 8, 0), FixedBlockWith({0, 65}, 286, rows), false},
      {"fixed code 287", Ihdr(259, 1, 8, 0), FixedBlockWith({0, 65}, 287, rows), false},
  };
  for (const auto& c : cases) {
    Builder b;
    b.ihdr = c.ihdr;
    b.stream = c.stream;
    const Bytes file = b.Build();
    Options options;
    Decoded mine, theirs;
    FastDecode(file.data(), file.size(), options, &mine);
    pngmill::oracle::LibpngDecode(file.data(), file.size(), options, &theirs);
    EXPECT_EQ(theirs.report.failure == pngmill::engine::Failure::kNone, c.accepted) << c.name;
    EXPECT_EQ(mine.report.failure, theirs.report.failure) << c.name;
    EXPECT_EQ(mine.report.error, theirs.report.error) << c.name;
    EXPECT_EQ(pngmill::oracle::Difference(mine, theirs), "") << c.name;
    pngmill::engine::FreeDecoded(&mine);
    pngmill::engine::FreeDecoded(&theirs);
  }
}
#endif

TEST(DecodeEngine, AgreesWithLibpngOnBuiltAndDamagedFiles) {
  for (const Case& c : BuiltCases()) {
    bool accepted = false;
    EXPECT_EQ(Compare(c.file, &accepted), "") << c.name;
    if (c.accepted >= 0) {
      EXPECT_EQ(accepted, c.accepted == 1) << c.name;
    }
  }
}

// Every PngSuite file with random bytes changed (CRCs repaired for half of
// them, so that the damage reaches the chunk parsers and the image data).
TEST(DecodeEngine, AgreesWithLibpngOnMutatedSuiteFiles) {
  std::vector<std::string> files = SuiteFiles();
  std::mt19937 random(7);
  for (int round = 0; round < 4000; round++) {
    Bytes f = ReadFile(files[random() % files.size()]);
    int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; i++)
      f[8 + random() % (f.size() - 8)] ^= static_cast<uint8_t>(1 << (random() % 8));
    if (random() % 2 == 0) {
      size_t at = 8;
      while (at + 12 <= f.size()) {
        uint32_t length = pngmill::Be32(&f[at]);
        if (length > f.size() - at - 12) break;
        uint32_t crc = Crc(&f[at + 4], length + 4);
        f[at + 8 + length] = static_cast<uint8_t>(crc >> 24);
        f[at + 9 + length] = static_cast<uint8_t>(crc >> 16);
        f[at + 10 + length] = static_cast<uint8_t>(crc >> 8);
        f[at + 11 + length] = static_cast<uint8_t>(crc);
        at += size_t{length} + 12;
      }
    }
    if (random() % 8 == 0) f.resize(8 + random() % (f.size() - 8));
    std::string difference = Compare(f);
    if (!difference.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "build-native/mutant-%d.png", round);
      std::ofstream(name, std::ios::binary)
          .write(reinterpret_cast<const char*>(f.data()), f.size());
      ADD_FAILURE() << difference << " (saved as " << name << ")";
    }
  }
}

// ---------------------------------------------------------------------------
// Animation frames, read where they lie (FastDecodeFrame): the same answer,
// words and warnings included, as the still image each stands for. A file's
// IHDR, first PLTE and tRNS and its IDATs make such a frame here, the IDATs
// its pieces.

struct FileFrame {
  pngmill::engine::FrameImage image;
  pngmill::ChunkView palette;
  pngmill::ChunkView transparency;
  std::vector<pngmill::engine::DataPiece> pieces;
  Bytes still;  // signature, IHDR, PLTE, tRNS, the IDATs, IEND
};

// False when those chunks are not all whole with good CRCs.
bool FrameOfFile(const Bytes& file, FileFrame* frame) {
  if (!pngmill::HasPngSignature(file.data(), file.size())) return false;
  pngmill::ChunkWalker walker(file.data(), file.size());
  pngmill::ChunkView chunk;
  bool header = false;
  bool palette = false;
  bool transparency = false;
  std::vector<pngmill::ChunkView> idats;
  while (walker.Next(&chunk)) {
    const bool wanted = (!header && chunk.name == pngmill::kIhdr) ||
                        (!palette && chunk.name == pngmill::kPlte && chunk.length > 0) ||
                        (!transparency && chunk.name == pngmill::ChunkName("tRNS")) ||
                        chunk.name == pngmill::kIdat;
    if (!wanted) continue;
    if (!chunk.CrcOk()) return false;
    if (chunk.name == pngmill::kIhdr) {
      if (chunk.length != 13) return false;
      header = true;
      std::memcpy(frame->image.header, chunk.data, 13);
    } else if (chunk.name == pngmill::kPlte) {
      palette = true;
      frame->palette = chunk;
    } else if (chunk.name == pngmill::kIdat) {
      idats.push_back(chunk);
    } else {
      transparency = true;
      frame->transparency = chunk;
    }
  }
  if (!header) return false;
  frame->image.header[10] = frame->image.header[11] = 0;
  frame->still = Signature();
  Chunk(frame->still, "IHDR", Bytes(frame->image.header, frame->image.header + 13));
  auto data = [](const pngmill::ChunkView& c) { return Bytes(c.data, c.data + c.length); };
  if (palette) Chunk(frame->still, "PLTE", data(frame->palette));
  if (transparency) Chunk(frame->still, "tRNS", data(frame->transparency));
  for (const pngmill::ChunkView& idat : idats) {
    Chunk(frame->still, "IDAT", data(idat));
    frame->pieces.push_back({idat.data, idat.length});
  }
  Chunk(frame->still, "IEND", {});
  frame->image.palette = palette ? &frame->palette : nullptr;
  frame->image.transparency = transparency ? &frame->transparency : nullptr;
  frame->image.pieces = frame->pieces.data();
  frame->image.count = static_cast<uint32_t>(frame->pieces.size());
  return true;
}

// The first difference between the frame of `file` and its still image, in
// every format, at once and a row at a time; "" when none (or no frame).
std::string CompareFrame(const Bytes& file) {
  FileFrame frame;
  if (!FrameOfFile(file, &frame)) return "";
  for (Format format : {Format::kRaw, Format::kRgba8, Format::kRgba16}) {
    for (uint64_t working : {pngmill::engine::kWorkingBytes, uint64_t{0}}) {
      Options options;
      options.format = format;
      options.workingBytes = working;
      Decoded still;
      Decoded mine;
      FastDecode(frame.still.data(), frame.still.size(), options, &still);
      pngmill::engine::FastDecodeFrame(frame.image, options, &mine);
      std::string difference;
      if (mine.report.failure != still.report.failure || mine.report.error != still.report.error) {
        difference =
            "failure \"" + mine.report.error + "\", still image \"" + still.report.error + "\"";
      } else if (mine.report.warnings != still.report.warnings ||
                 mine.report.droppedWarnings != still.report.droppedWarnings) {
        difference = "other warnings than the still image";
      } else {
        difference = pngmill::oracle::Difference(mine, still);
      }
      pngmill::engine::FreeDecoded(&mine);
      pngmill::engine::FreeDecoded(&still);
      if (!difference.empty()) {
        return "format " + std::to_string(static_cast<int>(format)) +
               (working == 0 ? " by rows: " : ": ") + difference;
      }
    }
  }
  return "";
}

TEST(DecodeFrame, AgreesWithTheStillImageOnSuiteAndBuiltFiles) {
  for (const std::string& path : SuiteFiles()) EXPECT_EQ(CompareFrame(ReadFile(path)), "") << path;
  for (const Case& c : BuiltCases()) EXPECT_EQ(CompareFrame(c.file), "") << c.name;
  // A frame without data, and one whose data pieces are all empty.
  Builder b;
  Bytes f = b.Build();
  const size_t idat = FindChunk(f, "IDAT");
  Bytes none(f.begin(), f.begin() + idat);
  Chunk(none, "IEND", {});
  EXPECT_EQ(CompareFrame(none), "");
  Bytes empty(f.begin(), f.begin() + idat);
  Chunk(empty, "IDAT", {});
  Chunk(empty, "IDAT", {});
  Chunk(empty, "IEND", {});
  EXPECT_EQ(CompareFrame(empty), "");
}

// Damage inside the image data and the chunks the frame takes, CRCs
// repaired so that it reaches the inflater and the chunk handlers.
TEST(DecodeFrame, AgreesWithTheStillImageOnMutatedSuiteFiles) {
  std::vector<std::string> files = SuiteFiles();
  std::mt19937 random(11);
  for (int round = 0; round < 1500; round++) {
    Bytes f = ReadFile(files[random() % files.size()]);
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; i++)
      f[8 + random() % (f.size() - 8)] ^= static_cast<uint8_t>(1 << (random() % 8));
    for (size_t at = 8; at + 12 <= f.size();) {
      const uint32_t length = pngmill::Be32(&f[at]);
      if (length > f.size() - at - 12) break;
      const uint32_t crc = Crc(&f[at + 4], length + 4);
      for (int b = 0; b < 4; b++)
        f[at + 8 + length + b] = static_cast<uint8_t>(crc >> (24 - 8 * b));
      at += size_t{length} + 12;
    }
    EXPECT_EQ(CompareFrame(f), "") << "mutant " << round;
  }
}

// ---------------------------------------------------------------------------
// Large images, whose rows are rebuilt while the rest is being inflated
// (overlap.cc) where the build has ISA-L: the same verdicts as libpng on
// damaged streams, and the same words as the decode a row at a time, which
// never takes that path.

std::string SameReport(const Bytes& file) {
  Options options;
  options.threads = 2;
  Decoded whole;
  FastDecode(file.data(), file.size(), options, &whole);
  options.workingBytes = 0;
  Decoded rows;
  FastDecode(file.data(), file.size(), options, &rows);
  std::string difference;
  if (whole.report.failure != rows.report.failure || whole.report.error != rows.report.error) {
    difference = "failure \"" + whole.report.error + "\", by rows \"" + rows.report.error + "\"";
  } else if (whole.report.warnings != rows.report.warnings) {
    difference = "other warnings than by rows";
  } else if (whole.size != rows.size ||
             (whole.size != 0 && std::memcmp(whole.pixels, rows.pixels, whole.size) != 0)) {
    difference = "other pixels than by rows";
  }
  pngmill::engine::FreeDecoded(&whole);
  pngmill::engine::FreeDecoded(&rows);
  return difference;
}

#ifdef PNGMILL_ISAL
constexpr bool kHasIsal = true;
#else
constexpr bool kHasIsal = false;
#endif

// Whether the file's rows were rebuilt while it was being inflated.
bool Overlapped(const Bytes& file, Format format = Format::kRaw) {
  Options options;
  options.format = format;
  options.threads = 2;
  Decoded decoded;
  FastDecode(file.data(), file.size(), options, &decoded);
  const bool overlapped = decoded.overlapped;
  pngmill::engine::FreeDecoded(&decoded);
  return overlapped;
}

TEST(DecodeEngine, LargeImagesAgreeWithLibpngWhenOverlapped) {
  // Over kOverlapBytes of filtered rows each; grey has only scalar kernels.
  struct Kind {
    uint32_t width, height;
    uint8_t color;
    unsigned bpp;
  };
  for (const Kind& k : {Kind{700, 520, 2, 3}, Kind{560, 480, 6, 4}, Kind{1100, 960, 0, 1}}) {
    ASSERT_GE(uint64_t{k.width * k.bpp + 1} * k.height, pngmill::engine::kOverlapBytes);
    std::vector<Case> cases;
    Builder plain;
    plain.ihdr = Ihdr(k.width, k.height, 8, k.color);
    const Bytes rows = Rows(k.width, k.height, k.bpp);
    plain.stream = Deflate(rows);
    for (size_t at = 8192; at < plain.stream.size(); at += 8192) plain.splits.push_back(at);
    {
      Bytes f = plain.Build();
      EXPECT_EQ(Overlapped(f), kHasIsal) << "the path is taken where the build has it";
      cases.push_back({"large", f, 1});
      cases.push_back(
          {"large, cut inside the image data", Bytes(f.begin(), f.begin() + f.size() / 2), 0});
      BreakCrc(f, "IDAT", 20);
      cases.push_back({"large, a bad CRC on a middle IDAT", f, 0});
    }
    {
      Builder b = plain;
      b.stream = Deflate(Rows(k.width, k.height, k.bpp, 4));
      b.splits = {1};
      cases.push_back({"large, every row Paeth, the zlib header split", b.Build(), 1});
      for (uint32_t row : {3u, k.height - 2}) {
        Bytes bad = rows;
        bad[size_t{row} * (k.width * k.bpp + 1)] = 5;
        b.stream = Deflate(bad);
        b.splits = {};
        cases.push_back({"large, filter type 5", b.Build(), 0});
      }
      b.stream = Deflate(Bytes(rows.begin(), rows.end() - (k.width * k.bpp + 1)));
      cases.push_back({"large, stream one row short", b.Build(), 0});
      Bytes longer = rows;
      longer.push_back(0);
      b.stream = Deflate(longer);
      cases.push_back({"large, stream one byte long", b.Build(), 1});
      b.stream = Deflate(rows);
      b.stream.push_back(0x42);
      cases.push_back({"large, bytes after the stream", b.Build(), 1});
      b.stream = Deflate(rows);
      b.stream.back() ^= 0x10;
      cases.push_back({"large, bad Adler-32", b.Build(), -1});
      b.splits = {b.stream.size() - 2};
      cases.push_back({"large, bad Adler-32 in a second IDAT", b.Build(), -1});
      b.stream = Deflate(rows);
      b.stream.resize(b.stream.size() - 4);
      b.splits = {};
      cases.push_back({"large, no Adler-32", b.Build(), -1});
      b.stream = Deflate(rows, 14);
      cases.push_back({"large, a 16 KiB window", b.Build(), 1});
      b.stream = Deflate(rows);
      Bytes f = b.Build();
      for (const Bytes& data : {Bytes{1, 2, 3}, Bytes{}}) {
        Bytes extra;
        Chunk(extra, "IDAT", data);
        Bytes g = f;
        g.insert(g.end() - 12, extra.begin(), extra.end());
        cases.push_back({"large, an IDAT after the stream's end", g, 1});
      }
    }
    for (const Case& c : cases) {
      bool accepted = false;
      EXPECT_EQ(Compare(c.file, &accepted), "") << c.name;
      if (c.accepted >= 0) {
        EXPECT_EQ(accepted, c.accepted == 1) << c.name;
      }
      EXPECT_EQ(SameReport(c.file), "") << c.name;
      EXPECT_EQ(CompareFrame(c.file), "") << c.name;
    }
    // Random damage inside the image data, CRCs repaired.
    std::mt19937 random(k.bpp);
    const Bytes f = plain.Build();
    const size_t first = FindChunk(f, "IDAT");
    for (int round = 0; round < 24; round++) {
      Bytes g = f;
      for (int i = 0; i < 1 + round % 3; i++) {
        g[first + 8 + random() % (g.size() - first - 40)] ^=
            static_cast<uint8_t>(1 << (random() % 8));
      }
      for (size_t at = 8; at + 12 <= g.size();) {
        uint32_t length = pngmill::Be32(&g[at]);
        uint32_t crc = Crc(&g[at + 4], length + 4);
        for (int b = 0; b < 4; b++)
          g[at + 8 + length + b] = static_cast<uint8_t>(crc >> (24 - 8 * b));
        at += size_t{length} + 12;
      }
      Options options;
      options.threads = 2;
      Decoded mine;
      Decoded theirs;
      FastDecode(g.data(), g.size(), options, &mine);
      pngmill::oracle::LibpngDecode(g.data(), g.size(), options, &theirs);
      EXPECT_EQ(pngmill::oracle::Difference(mine, theirs), "") << "mutant " << round;
      EXPECT_EQ(SameReport(g), "") << "mutant " << round;
      pngmill::engine::FreeDecoded(&mine);
      pngmill::engine::FreeDecoded(&theirs);
    }
  }
}

TEST(DecodeEngine, OverlappedGoesOnFromTheStreamEndItHasReadAhead) {
  // A clear tail deflates to a few bits, so that the inflater may hold the
  // stream's end, read ahead, when the image's last band begins; some of
  // these lengths of tail put it there, on x64 and on aarch64.
  const uint32_t width = 512;
  const uint32_t height = 512;
  const size_t rowBytes = size_t{width} * 4;
  const Bytes noise = Rows(width, height, 4);
  for (uint32_t clear = 1; clear <= 160; clear += 3) {
    Bytes rows = noise;
    std::fill(rows.end() - static_cast<ptrdiff_t>(clear * (rowBytes + 1)), rows.end(), 0);
    Builder b;
    b.ihdr = Ihdr(width, height, 8, 6);
    b.stream = Deflate(rows);
    const Bytes f = b.Build();
    EXPECT_EQ(Overlapped(f), kHasIsal) << clear << " clear rows";
    // The whole decode against libpng's on a third of them (each costs a
    // dozen decodes).
    if (clear % 9 != 1) continue;
    bool accepted = false;
    EXPECT_EQ(Compare(f, &accepted), "") << clear;
    EXPECT_TRUE(accepted) << clear;
  }
}

// Adam7 images and converted formats on the overlapped path: the same
// results as libpng, as the decode a row at a time and as the serial decode
// on this thread alone, in every format. The sizes put pass boundaries
// inside the inflater's bands, make passes of one row or none, rows longer
// than a band, and sub-byte pixels whose padding bits are not zero.
struct LargeKind {
  uint32_t width, height;
  uint8_t depth, color, interlace;
  bool transparency;
};

uint32_t Extent(uint32_t size, unsigned start, unsigned step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

// The filtered rows of such an image (each pass's in turn), and where each
// row starts.
Bytes LargeRows(const LargeKind& k, uint32_t seed, std::vector<size_t>* starts = nullptr) {
  const unsigned channels[] = {1, 0, 3, 1, 2, 0, 4};
  const unsigned bits = unsigned{k.depth} * channels[k.color];
  static const unsigned kX0[] = {0, 4, 0, 2, 0, 1, 0}, kDx[] = {8, 8, 4, 4, 2, 2, 1};
  static const unsigned kY0[] = {0, 0, 4, 0, 2, 0, 1}, kDy[] = {8, 8, 8, 4, 4, 2, 2};
  std::mt19937 random(seed);
  Bytes raw;
  for (unsigned p = 0; p < (k.interlace ? 7u : 1u); p++) {
    const uint32_t w = k.interlace ? Extent(k.width, kX0[p], kDx[p]) : k.width;
    const uint32_t h = k.interlace ? Extent(k.height, kY0[p], kDy[p]) : k.height;
    if (w == 0 || h == 0) continue;
    const size_t rowBytes = (size_t{w} * bits + 7) / 8;
    for (uint32_t y = 0; y < h; y++) {
      if (starts != nullptr) starts->push_back(raw.size());
      // Filters in pairs, which the kernels take two rows at a time.
      raw.push_back(static_cast<uint8_t>((y / 2 + p) % 5));
      for (size_t x = 0; x < rowBytes; x++) raw.push_back(static_cast<uint8_t>(random() % 9 + x));
    }
  }
  return raw;
}

Bytes LargeFile(const LargeKind& k, const Bytes& rows) {
  Builder b;
  b.ihdr = Ihdr(k.width, k.height, k.depth, k.color, k.interlace);
  if (k.transparency) {
    // A key the rows hold now and then.
    b.before.push_back({"tRNS", k.color == 0 ? Bytes{0, 5} : Bytes{0, 3, 0, 4, 0, 5}});
  }
  b.stream = Deflate(rows);
  for (size_t at = 65536; at < b.stream.size(); at += 65536) b.splits.push_back(at);
  return b.Build();
}

TEST(DecodeEngine, InterlacedAndConvertedLargeImagesAgreeWhenOverlapped) {
  const LargeKind kinds[] = {
      {1100, 1000, 8, 2, 1, false},  // RGB8
      {560, 900, 8, 6, 1, false},    // RGBA8
      {500, 400, 16, 2, 1, true},    // RGB16 with a key
      {1300, 900, 8, 0, 1, true},    // grey, scalar kernels, a key
      {9000, 1000, 1, 0, 1, false},  // 1-bit grey, padding bits set
      {700, 800, 8, 4, 1, false},    // grey and alpha
      {3, 300000, 8, 2, 1, false},   // no pass 2, passes of one pixel
      {250000, 3, 8, 2, 1, false},   // no pass 3, rows longer than a band
      {1100, 1000, 8, 2, 0, true},   // the formats of non-interlaced images
      {1300, 900, 8, 0, 0, true},   {500, 400, 16, 6, 0, false}, {9000, 1000, 2, 0, 0, false},
  };
  for (const LargeKind& k : kinds) {
    const std::string name = std::to_string(k.width) + "x" + std::to_string(k.height) + " colour " +
                             std::to_string(k.color) + " depth " + std::to_string(k.depth) +
                             (k.interlace ? " Adam7" : "");
    const Bytes f = LargeFile(k, LargeRows(k, k.width));
    EXPECT_EQ(Compare(f), "") << name;
    EXPECT_EQ(SameReport(f), "") << name;
    for (Format format : {Format::kRaw, Format::kRgba8, Format::kRgba16}) {
      EXPECT_EQ(Overlapped(f, format), kHasIsal) << name << " format " << int(format);
      Options options;
      options.format = format;
      Decoded serial;
      FastDecode(f.data(), f.size(), options, &serial);
      options.threads = 2;
      Decoded overlapped;
      FastDecode(f.data(), f.size(), options, &overlapped);
      ASSERT_EQ(serial.report.failure, pngmill::engine::Failure::kNone) << name;
      EXPECT_EQ(overlapped.size, serial.size) << name;
      EXPECT_TRUE(overlapped.size == serial.size &&
                  std::memcmp(overlapped.pixels, serial.pixels, serial.size) == 0)
          << name << " format " << int(format);
      pngmill::engine::FreeDecoded(&serial);
      pngmill::engine::FreeDecoded(&overlapped);
    }
  }
  // Damage the serial decode finds wherever it lies: a bad filter byte in
  // the first, a middle and the last pass, a stream that stops in pass 6.
  const LargeKind adam7 = {1100, 1000, 8, 2, 1, false};
  std::vector<size_t> starts;
  const Bytes rows = LargeRows(adam7, 7, &starts);
  for (size_t row : {size_t{0}, starts.size() / 3, starts.size() - 1}) {
    Bytes bad = rows;
    bad[starts[row]] = 5;
    const Bytes f = LargeFile(adam7, bad);
    bool accepted = true;
    EXPECT_EQ(Compare(f, &accepted), "") << "filter 5 in row " << row;
    EXPECT_FALSE(accepted) << "filter 5 in row " << row;
    EXPECT_EQ(SameReport(f), "") << "filter 5 in row " << row;
  }
  const Bytes cut = LargeFile(adam7, Bytes(rows.begin(), rows.begin() + rows.size() * 3 / 4));
  bool accepted = true;
  EXPECT_EQ(Compare(cut, &accepted), "") << "stream cut in pass 6";
  EXPECT_FALSE(accepted) << "stream cut in pass 6";
}

// ---------------------------------------------------------------------------
// The kernels.

TEST(UnfilterKernels, MatchTheScalarReferenceOnRandomRows) {
  std::mt19937 random(3);
  // Where the rebuilt row goes: over the filtered one, a byte or a few below
  // it (overlapping, as the decoder closes rows up over their filter bytes),
  // or apart from it.
  const std::ptrdiff_t shifts[] = {0, 1, 5, -1};
  for (unsigned bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (unsigned filter = 1; filter <= 4; filter++) {
      for (size_t pixels = 1; pixels <= 70; pixels++) {
        size_t length = pixels * bpp;
        // Exactly sized heap rows, so that ASan sees any access past them.
        std::vector<uint8_t> previous(length), row(length), want(length);
        for (size_t i = 0; i < length; i++) {
          previous[i] = static_cast<uint8_t>(random());
          row[i] = want[i] = static_cast<uint8_t>(random());
        }
        if (pixels % 7 == 0) std::fill(previous.begin(), previous.end(), 0);
        pngmill::engine::ScalarKernelFor(filter, bpp)(want.data(), want.data(), previous.data(),
                                                      length);
        for (std::ptrdiff_t shift : shifts) {
          for (auto kernel : {pngmill::engine::KernelFor(filter, bpp),
                              pngmill::engine::ScalarKernelFor(filter, bpp)}) {
            // The filtered row at `gap` bytes into the block; the rebuilt
            // one at its start, or in a vector of its own.
            const size_t gap = shift < 0 ? 0 : static_cast<size_t>(shift);
            std::vector<uint8_t> block(gap + length), apart(length);
            std::copy(row.begin(), row.end(), block.begin() + gap);
            uint8_t* out = shift < 0 ? apart.data() : block.data();
            kernel(out, block.data() + gap, previous.data(), length);
            ASSERT_EQ(std::vector<uint8_t>(out, out + length), want)
                << "bpp " << bpp << " filter " << filter << " pixels " << pixels << " shift "
                << shift;
          }
        }
      }
    }
  }
}

// Paeth's predictor for every a, b and c: on 4-byte pixels, the odd pixels
// of a row meet each (a, b) pair under the same c (the byte above and to the
// left), a different c in each channel, a set by the filtered byte of the
// even pixel before.
TEST(UnfilterKernels, PaethMatchesTheScalarReferenceOnEveryPredictorInput) {
  const size_t pixels = 2 * 65536;
  const size_t length = pixels * 4;
  const auto scalar = pngmill::engine::ScalarKernelFor(4, 4);
  const auto kernel = pngmill::engine::KernelFor(4, 4);
  std::vector<uint8_t> previous(length), row(length), want(length), got(length);
  for (unsigned group = 0; group < 64; group++) {
    for (size_t j = 0; j < 65536; j++) {
      for (unsigned k = 0; k < 4; k++) {
        previous[8 * j + k] = static_cast<uint8_t>(4 * group + k);  // c
        previous[8 * j + 4 + k] = static_cast<uint8_t>(j >> 8);     // b
        row[8 * j + 4 + k] = static_cast<uint8_t>(j * 7 + k);       // any
      }
    }
    // Each even pixel's filtered bytes chosen so that it rebuilds to a: the
    // row rebuilt on the way with the definition's predictor.
    for (size_t i = 0; i < length; i++) {
      const int left = i >= 4 ? want[i - 4] : 0;
      const int above = previous[i];
      const int corner = i >= 4 ? previous[i - 4] : 0;
      const int pa = std::abs(above - corner), pb = std::abs(left - corner),
                pc = std::abs(left + above - 2 * corner);
      const int predicted = pa <= pb && pa <= pc ? left : pb <= pc ? above : corner;
      if ((i / 4) % 2 == 0) row[i] = static_cast<uint8_t>((i / 8) - predicted);
      want[i] = static_cast<uint8_t>(row[i] + predicted);
    }
    std::vector<uint8_t> reference(length);
    scalar(reference.data(), row.data(), previous.data(), length);
    ASSERT_EQ(reference, want) << "group " << group;
    kernel(got.data(), row.data(), previous.data(), length);
    ASSERT_EQ(got, want) << "group " << group;
  }
}

TEST(UnfilterKernels, PairsMatchTwoSingleRows) {
  std::mt19937 random(5);
  for (unsigned filter : {3u, 4u})
    for (unsigned bpp : {3u, 4u}) {
      const auto pair = pngmill::engine::PairFor(filter, bpp);
      if (pair == nullptr) continue;  // no SSE4.1: rows go one at a time
      const auto avg = pngmill::engine::ScalarKernelFor(filter, bpp);
      for (size_t pixels = 1; pixels <= 70; pixels++) {
        const size_t length = pixels * bpp;
        std::vector<uint8_t> previous(length), first(length), second(length);
        for (size_t i = 0; i < length; i++) {
          previous[i] = static_cast<uint8_t>(random());
          first[i] = static_cast<uint8_t>(random());
          second[i] = static_cast<uint8_t>(random());
        }
        std::vector<uint8_t> want0(length), want1(length);
        avg(want0.data(), first.data(), previous.data(), length);
        avg(want1.data(), second.data(), want0.data(), length);
        // In place, and the first row a byte below its filtered bytes with the
        // second aside, as the decoder lays them out.
        for (size_t shift : {0, 1}) {
          std::vector<uint8_t> block(shift + length), row1 = second;
          std::copy(first.begin(), first.end(), block.begin() + shift);
          pair(block.data(), block.data() + shift, row1.data(), row1.data(), previous.data(),
               length);
          ASSERT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + length), want0)
              << "filter " << filter << " bpp " << bpp << " pixels " << pixels << " shift "
              << shift;
          ASSERT_EQ(row1, want1) << "filter " << filter << " bpp " << bpp << " pixels " << pixels
                                 << " shift " << shift;
        }
      }
    }
}

TEST(UnfilterKernels, VectorKernelsArePickedOnThisCpu) {
#if defined(__aarch64__)
  // Neon is always there; the kernels for pairs of rows are SSE4.1 ones.
  EXPECT_EQ(pngmill::engine::PairFor(3, 4), nullptr);
#else
  // The build machines have SSE4.1; elsewhere the scalar table stands in.
  if (!__builtin_cpu_supports("sse4.1")) GTEST_SKIP();
  for (unsigned filter : {3u, 4u}) {
    EXPECT_NE(pngmill::engine::PairFor(filter, 3), nullptr);
    EXPECT_NE(pngmill::engine::PairFor(filter, 4), nullptr);
  }
#endif
  for (unsigned bpp : {3u, 4u, 6u, 8u}) {
    for (unsigned filter = 1; filter <= 4; filter++) {
      EXPECT_TRUE(pngmill::engine::HasVectorKernel(filter, bpp)) << bpp << " " << filter;
    }
  }
  EXPECT_FALSE(pngmill::engine::HasVectorKernel(4, 1));
  EXPECT_EQ(pngmill::engine::PairFor(1, 4), nullptr);
}

}  // namespace
