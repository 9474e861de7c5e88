// sources: src/encode/filter.cc src/encode/filter_neon.cc src/encode/strips.cc src/encode/strip_coder.cc
//
// The parallel encoder engine's core: every filter kernel against its plain
// reference, the filter choice against libpng's own on images it writes, and
// the joined strips against zlib's inflate.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encode/filter.h"
#include "encode/strip_coder.h"
#include "encode/strips.h"

namespace pngmill {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the low 8 bits of each draw. The generator comes in by pointer, so its state advances by n
// draws per call and two calls in a row give different data; with the fixed seeds the tests use, a
// failing case repeats exactly.
Bytes RandomBytes(size_t n, std::mt19937* random) {
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>((*random)());
  return bytes;
}

// ---- Kernels ----

TEST(FilterKernels, EveryKernelMatchesTheReferenceOnEveryWidthAndStep) {
  const FilterKernels& scalar = ScalarFilterKernels();
  std::mt19937 random(7);
  for (const FilterKernels* kernels : SupportedFilterKernels()) {
    // Lengths 1 to 80 hit every remainder of a 16-byte vector five times, which exercises the tail
    // handling of a vector kernel. Lengths below the step are included too: with n = 3 and step =
    // 8 no byte has a left neighbour.
    for (size_t n = 1; n <= 80; ++n) {
      for (size_t step = 1; step <= 8; ++step) {
        const Bytes row = RandomBytes(n, &random);
        const Bytes prev = RandomBytes(n, &random);
        // Both buffers are exactly n long and are reused from filter to filter. A kernel that
        // leaves a byte unwritten keeps the previous filter's value there, which shows up as a
        // mismatch wherever the two filters differ.
        Bytes want(n), got(n);
        SCOPED_TRACE(std::string(kernels->name) + " n=" + std::to_string(n) +
                     " step=" + std::to_string(step));
        scalar.sub(row.data(), n, step, want.data());
        kernels->sub(row.data(), n, step, got.data());
        EXPECT_EQ(got, want) << "sub";
        scalar.up(row.data(), prev.data(), n, want.data());
        kernels->up(row.data(), prev.data(), n, got.data());
        EXPECT_EQ(got, want) << "up";
        scalar.average(row.data(), prev.data(), n, step, want.data());
        kernels->average(row.data(), prev.data(), n, step, got.data());
        EXPECT_EQ(got, want) << "average";
        scalar.paeth(row.data(), prev.data(), n, step, want.data());
        kernels->paeth(row.data(), prev.data(), n, step, got.data());
        EXPECT_EQ(got, want) << "paeth";
        // The sum is taken over the raw random row, not a filtered one: the kernel only has to
        // agree on arbitrary bytes, and raw bytes cover the whole range.
        EXPECT_EQ(kernels->signedSum(row.data(), n), scalar.signedSum(row.data(), n));
      }
    }
  }
}

TEST(FilterKernels, ExtremeBytesAndLongRows) {
  // All-0 and all-255 neighbours are where Paeth's ties and Average's
  // rounding differ most; 128 is where the signed sum turns.
  const FilterKernels& scalar = ScalarFilterKernels();
  std::mt19937 random(11);
  for (const FilterKernels* kernels : SupportedFilterKernels()) {
    // The lengths sit just below, on and just above a large multiple of the vector size. At up to
    // 128 per byte, 65537 bytes can sum to 8388736, far past 16 bits, so a signedSum with
    // accumulators that are too narrow would differ from the reference.
    for (size_t n : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{65537}}) {
      Bytes row(n), prev(n);
      for (size_t i = 0; i < n; ++i) {
        // The high picks also need a ninth bit in Average: 255 + 254 is 509, half of which is 254,
        // while a sum cut to 8 bits would be 253 and give 126.
        static const uint8_t kPicks[] = {0, 1, 127, 128, 129, 254, 255};
        row[i] = kPicks[random() % 7];
        prev[i] = kPicks[random() % 7];
      }
      for (size_t step : {size_t{1}, size_t{3}, size_t{6}, size_t{8}}) {
        Bytes want(n), got(n);
        scalar.paeth(row.data(), prev.data(), n, step, want.data());
        kernels->paeth(row.data(), prev.data(), n, step, got.data());
        EXPECT_EQ(got, want) << kernels->name << " paeth " << n << " " << step;
        scalar.average(row.data(), prev.data(), n, step, want.data());
        kernels->average(row.data(), prev.data(), n, step, got.data());
        EXPECT_EQ(got, want) << kernels->name << " average " << n << " " << step;
      }
      EXPECT_EQ(kernels->signedSum(row.data(), n), scalar.signedSum(row.data(), n));
    }
  }
}

TEST(FilterKernels, ReferenceFollowsTheFilterDefinitions) {
  // One pixel step of 1, a = 10, b = 20, c = 15: Paeth's estimate 15 is
  // nearest to c.
  const uint8_t row[2] = {10, 40};
  const uint8_t prev[2] = {15, 20};
  uint8_t out[2];
  const FilterKernels& k = ScalarFilterKernels();
  k.sub(row, 2, 1, out);
  // Sub takes off the left neighbour: 40 - 10.
  EXPECT_EQ(out[1], 30);
  k.up(row, prev, 2, out);
  // 10 - 15 is -5, which wraps to 251; filtered bytes are differences modulo 256.
  EXPECT_EQ(out[0], static_cast<uint8_t>(10 - 15));
  k.average(row, prev, 2, 1, out);
  EXPECT_EQ(out[0], 10 - 7);  // (0 + 15) / 2 rounded down
  // The second byte has both neighbours: (10 + 20) / 2 is 15.
  EXPECT_EQ(out[1], 40 - 15);
  k.paeth(row, prev, 2, 1, out);
  // The first byte has no left or upper-left neighbour, so both count as 0. The estimate is 0 + 15
  // - 0 = 15, at distance 15 from a, 0 from b and 15 from c.
  EXPECT_EQ(out[0], static_cast<uint8_t>(10 - 15));  // only b above: the predictor is b
  // The estimate is 10 + 20 - 15 = 15, at distance 5 from a, 5 from b and 0 from c, so the
  // predictor is c.
  EXPECT_EQ(out[1], 40 - 15);
  const uint8_t signedBytes[4] = {0, 127, 128, 255};
  // Each byte counts as the absolute value of its signed reading: 128 is -128 and adds 128, 255 is
  // -1 and adds 1, for 256 in all.
  EXPECT_EQ(k.signedSum(signedBytes, 4), 0u + 127 + 128 + 1);
}

TEST(CandidateFilters, FollowLibpngsDefaultsAndItsSingleRowAndColumnRule) {
  struct Case {
    unsigned mask;
    int colorType, bitDepth;
    uint32_t width, height;
    unsigned want;
  };
  // A mask of 0 asks for the default set, while a given mask is kept even for a 1-bit image. A
  // single row drops the filters that read the row above and a single column those that read the
  // left pixel, so Average and Paeth, which read both, go in either case. This narrowing applies
  // to given masks as well, as the Paeth case on a 1x1 image shows.
  const Case cases[] = {
      {0, 2, 8, 10, 10, kFilterBitsAll},
      {0, 6, 16, 10, 10, kFilterBitsAll},
      {0, 3, 8, 10, 10, kFilterBitNone},  // palette: None
      {0, 0, 4, 10, 10, kFilterBitNone},  // below 8 bits: None
      {kFilterBitsAll, 0, 1, 10, 10, kFilterBitsAll},
      {0, 2, 8, 10, 1, kFilterBitNone | kFilterBitSub},
      {0, 2, 8, 1, 10, kFilterBitNone | kFilterBitUp},
      {0, 2, 8, 1, 1, kFilterBitNone},
      {kFilterBitPaeth, 2, 8, 1, 1, kFilterBitNone},      // emptied: None
      {kFilterBitSub | 0x07, 2, 8, 5, 5, kFilterBitSub},  // low bits ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CandidateFilters(c.mask, c.colorType, c.bitDepth, c.width, c.height), c.want)
        << c.mask << " " << c.colorType << " " << c.bitDepth << " " << c.width << "x" << c.height;
  }
}

// ---- Filter choice against libpng ----

struct PngFormat {
  int colorType;
  int bitDepth;
  // Must agree with colorType, since row size and pixel step are computed from it. A palette image
  // has one channel, the index.
  int channels;
};

size_t RowBytesOf(const PngFormat& f, uint32_t width) {
  // Rounds a packed row up to whole bytes: 9 pixels of 1 bit take (9 + 7) / 8 = 2 bytes. The cast
  // comes first so that the product is formed in size_t.
  return (static_cast<size_t>(width) * f.channels * f.bitDepth + 7) / 8;
}

void AppendToVector(png_structp png, png_bytep data, size_t length) {
  // The vector is the pointer that WriteWithLibpng hands to png_set_write_fn. libpng delivers the
  // file in many small pieces, so each call must append.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// libpng may longjmp back here: nothing with a destructor lives in this frame.
bool WriteWithLibpng(Bytes* out, const png_const_bytep* rows, const PngFormat* f, uint32_t width,
                     uint32_t height, int mask) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // A libpng error after this point returns here with a nonzero value. png and info are both set
  // before setjmp and not changed between it and a longjmp, so their values are still defined for
  // the cleanup. A null info goes straight to the same cleanup.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendToVector, nullptr);
  // The level affects only size and time: the comparison is made on the inflated rows, and
  // inflating gives back the same filtered bytes at any level.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, f->bitDepth, f->colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // libpng refuses to write a palette image without a PLTE chunk. The colours themselves do not
  // matter, because the filters work on the index bytes.
  if (f->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[256];
    for (int i = 0; i < 256; ++i)
      palette[i] = png_color{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
    // The palette may hold no more entries than the bit depth can index: 4 for 2 bits, 256 for 8
    // bits.
    png_set_PLTE(png, info, palette, 1 << f->bitDepth);
  }
  // With mask 0 the call is skipped so that libpng keeps its own default; passing 0 would ask for
  // no filtering instead. CandidateFilters reads 0 as the default in the same way.
  if (mask != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, mask);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows[y]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

uint32_t ReadBigEndian(const uint8_t* p) {
  // Each byte is widened to unsigned 32 bits before its shift. Left as an int, a first byte of
  // 0x80 or more shifted by 24 would not fit the signed type.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The inflated IDAT data of a PNG file.
Bytes InflateImageData(const Bytes& file, size_t expected) {
  Bytes z;
  // The 8-byte signature is skipped, then each chunk takes 4 bytes of length, 4 of type, the data
  // and 4 of CRC, so 12 bytes on top of its data. IHDR with 13 data bytes at offset 8 puts the
  // next chunk at 33.
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = ReadBigEndian(&file[at]);
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
      // An image may be split over several IDAT chunks that carry one zlib stream between them, so
      // their data must be joined in file order before inflating.
      z.insert(z.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
    }
    at += 12 + length;
  }
  // The spare byte lets a result that is one byte too long come back with the wrong size and fail
  // the caller's comparison; anything longer makes uncompress return an error.
  Bytes out(expected + 1);
  uLongf size = out.size();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_EQ(uncompress(out.data(), &size, z.data(), z.size()), Z_OK);
  out.resize(size);
  return out;
}

Bytes InflateStream(const Bytes& z, size_t expected) {
  Bytes out(expected + 1);
  uLongf size = out.size();
  const int status = uncompress(out.data(), &size, z.data(), z.size());
  EXPECT_EQ(status, Z_OK);
  // A failed inflate gives an empty result, so the caller's comparison fails as well instead of
  // comparing a half-filled buffer.
  out.resize(status == Z_OK ? size : 0);
  return out;
}

// Rows that make every filter win somewhere: smooth ramps (Sub), repeated
// rows (Up), noise (None or any), blends (Average, Paeth), flat runs.
Bytes VariedImage(size_t rowBytes, uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Bytes pixels(rowBytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = &pixels[y * rowBytes];
    // One kind is drawn per row, from the same generator that supplies the noise. Changing how
    // many draws a case makes therefore changes all the rows after it, and with them the filters
    // the tests see chosen.
    const unsigned kind = random() % 6;
    for (size_t x = 0; x < rowBytes; ++x) {
      // The first row has nothing above it; using 0 matches how the filters treat it and avoids
      // reading before the buffer.
      const uint8_t above = y > 0 ? row[x - rowBytes] : 0;
      switch (kind) {
        case 0:
          row[x] = static_cast<uint8_t>(random());
          break;
        case 1:
          // A ramp of 3 per byte: Sub turns it into a constant, 3 at step 1 or 9 at step 3.
          row[x] = static_cast<uint8_t>(x * 3 + y);
          break;
        case 2:
          row[x] = static_cast<uint8_t>(above + (random() % 3));
          break;
        case 3:
          // Built from the same halved sum that Average predicts at step 1, so that filter leaves
          // only 0 to 4 beyond the first byte.
          row[x] = static_cast<uint8_t>((above + (x > 0 ? row[x - 1] : 0)) / 2 + random() % 5);
          break;
        case 4:
          row[x] = static_cast<uint8_t>(y * 7);
          break;
        default:
          row[x] = static_cast<uint8_t>(x * y + (random() % 9));
          break;
      }
    }
  }
  return pixels;
}

Bytes FilterAll(const FilterKernels& kernels, unsigned candidates, const uint8_t* pixels,
                size_t stride, size_t rowBytes, uint32_t height, size_t step) {
  RowFilter filter(kernels, candidates, rowBytes, step);
  // Each output row is one filter type byte followed by rowBytes filtered bytes, which is the
  // layout of inflated IDAT data, so the result can be compared with libpng's directly.
  Bytes out(height * (rowBytes + 1));
  for (uint32_t y = 0; y < height; ++y) {
    // The row above is passed unfiltered, as PNG prediction requires, and as null for the first
    // row. Input rows are stride apart while output rows are packed.
    filter.Filter(pixels + y * stride, y > 0 ? pixels + (y - 1) * stride : nullptr,
                  &out[y * (rowBytes + 1)]);
  }
  return out;
}

TEST(FilterChoice, SameFilterOnEveryRowAsLibpng) {
  const PngFormat formats[] = {
      {PNG_COLOR_TYPE_GRAY, 1, 1},        {PNG_COLOR_TYPE_GRAY, 2, 1},
      {PNG_COLOR_TYPE_GRAY, 4, 1},        {PNG_COLOR_TYPE_GRAY, 8, 1},
      {PNG_COLOR_TYPE_GRAY, 16, 1},       {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2}, {PNG_COLOR_TYPE_RGB, 8, 3},
      {PNG_COLOR_TYPE_RGB, 16, 3},        {PNG_COLOR_TYPE_RGB_ALPHA, 8, 4},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16, 4},  {PNG_COLOR_TYPE_PALETTE, 8, 1},
      {PNG_COLOR_TYPE_PALETTE, 2, 1},
  };
  const unsigned masks[] = {0,
                            kFilterBitsAll,
                            kFilterBitSub | kFilterBitPaeth,
                            kFilterBitUp | kFilterBitAverage,
                            kFilterBitNone | kFilterBitAverage,
                            kFilterBitPaeth,
                            kFilterBitNone};
  // The first three sizes trigger the single row and column rule. With 13 formats and 7 masks the
  // six sizes make 546 images, each from its own seed.
  const uint32_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {5, 7}, {33, 17}, {130, 12}};
  unsigned seed = 1;
  int rowsCompared = 0;
  for (const PngFormat& format : formats) {
    for (unsigned mask : masks) {
      for (const auto& size : sizes) {
        const uint32_t width = size[0], height = size[1];
        const size_t rowBytes = RowBytesOf(format, width);
        Bytes pixels = VariedImage(rowBytes, height, seed++);
        // libpng expects the unused low bits of a packed row's last byte to
        // be 0 only in what it reads back; it filters them as given.
        std::vector<png_const_bytep> rows(height);
        for (uint32_t y = 0; y < height; ++y) rows[y] = &pixels[y * rowBytes];
        Bytes file;
        ASSERT_TRUE(
            WriteWithLibpng(&file, rows.data(), &format, width, height, static_cast<int>(mask)));
        const Bytes theirs = InflateImageData(file, height * (rowBytes + 1));
        // The same mask value goes to png_set_filter and to CandidateFilters, so the kFilterBit
        // constants have to equal libpng's filter flags.
        const unsigned candidates =
            CandidateFilters(mask, format.colorType, format.bitDepth, width, height);
        // The distance to the left neighbour is a whole pixel in bytes, but at least 1: a 1-bit
        // pixel gives (1 + 7) / 8 = 1, 16-bit RGB gives (48 + 7) / 8 = 6.
        const size_t step = (static_cast<size_t>(format.channels) * format.bitDepth + 7) / 8;
        for (const FilterKernels* kernels : SupportedFilterKernels()) {
          const Bytes ours =
              FilterAll(*kernels, candidates, pixels.data(), rowBytes, rowBytes, height, step);
          // Checked with ASSERT because the loop below indexes both vectors by the same offsets.
          ASSERT_EQ(ours.size(), theirs.size());
          for (uint32_t y = 0; y < height; ++y) {
            // The type byte that starts each row is compared first, so a wrong choice is reported
            // with its row and format rather than as a difference between two long buffers.
            ASSERT_EQ(ours[y * (rowBytes + 1)], theirs[y * (rowBytes + 1)])
                << kernels->name << " colour type " << format.colorType << " depth "
                << format.bitDepth << " mask " << mask << " " << width << "x" << height << " row "
                << y;
          }
          // The filtered bytes, not only the choice, are libpng's.
          EXPECT_EQ(ours, theirs);
          rowsCompared += static_cast<int>(height);
        }
      }
    }
  }
  // Fails if SupportedFilterKernels returned nothing, in which case the loops above would pass
  // without comparing a row.
  EXPECT_GT(rowsCompared, 0);
}

TEST(FilterChoice, EveryFilterIsChosenSomewhere) {
  // Guards the comparison above against images on which one filter always wins.
  const PngFormat rgb{PNG_COLOR_TYPE_RGB, 8, 3};
  const size_t rowBytes = RowBytesOf(rgb, 64);
  const Bytes pixels = VariedImage(rowBytes, 400, 3);
  const Bytes ours =
      FilterAll(ScalarFilterKernels(), kFilterBitsAll, pixels.data(), rowBytes, rowBytes, 400, 3);
  bool seen[5] = {false};
  // The first byte of each filtered row is its filter type, 0 to 4 for None, Sub, Up, Average and
  // Paeth, and so indexes seen directly.
  for (uint32_t y = 0; y < 400; ++y) seen[ours[y * (rowBytes + 1)]] = true;
  for (int type = 0; type < 5; ++type) EXPECT_TRUE(seen[type]) << "filter " << type;
}

// ---- Strips and the joined stream ----

struct StreamCase {
  uint32_t width, height;
  // In bytes, and at least 1. It cannot replace the bits per pixel below: packed 4-bit pixels have
  // a step of 1 but take half a byte each.
  size_t step;
  size_t bytesPerPixelTimes8;  // bits per pixel
  int level;
  // 0 leaves the strip size to PlanStrips, which derives it from the size of the image.
  uint64_t stripBytes;
  unsigned filters;
};

TEST(Strips, JoinedStreamInflatesToTheFilteredRows) {
  const StreamCase cases[] = {
      {1, 1, 1, 8, 6, kStripBytes, kFilterBitNone},
      {3, 2, 3, 24, 0, kStripBytes, kFilterBitsAll},        // stored, one strip
      {300, 200, 4, 32, 0, 20000, kFilterBitsAll},          // stored, many strips
      {700, 90, 3, 24, 6, 4096, kFilterBitsAll},            // a strip every ~2 rows
      {64, 64, 2, 16, 1, 1, kFilterBitsAll},                // a strip per row
      {97, 300, 1, 4, 9, 3000, kFilterBitNone},             // packed 4-bit
      {4000, 20, 8, 64, 12, 40000, kFilterBitsAll},         // 16-bit RGBA, level 12
      {1000, 1000, 3, 24, 6, kStripBytes, kFilterBitsAll},  // strips of kStripBytes
      {1500, 1000, 3, 24, 6, 0, kFilterBitsAll},            // strips sized to the image
      {513, 77, 6, 48, 3, 10007, kFilterBitSub | kFilterBitUp},
  };
  for (const StreamCase& c : cases) {
    const size_t rowBytes = (uint64_t{c.width} * c.bytesPerPixelTimes8 + 7) / 8;
    // VariedImage fills the whole stride, so the 5 padding bytes hold pixel-like data, and a
    // padding byte taken for part of a row would change the result.
    const size_t stride = rowBytes + 5;  // rows need not be packed tightly
    const Bytes pixels = VariedImage(stride, c.height, c.width + c.height);
    ImageDataInput input;
    input.blocks.push_back(RowBlock{pixels.data(), stride, rowBytes, c.height});
    input.step = c.step;
    input.filters = c.filters;
    input.level = c.level;
    input.stripBytes = c.stripBytes;
    const Bytes want = FilterAll(ScalarFilterKernels(), c.filters, pixels.data(), stride, rowBytes,
                                 c.height, c.step);
    // This plan serves the trace message and the strip count below; CompressImageData is given the
    // input, not the plan.
    const StripPlan plan = PlanStrips(input);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " level " +
                 std::to_string(c.level) + ", " + std::to_string(plan.strips.size()) + " strips");
    for (unsigned threads : {1u, 3u, 8u}) {
      const Bytes stream = CompressImageData(input, threads, UINT64_MAX);
      EXPECT_EQ(InflateStream(stream, want.size()), want) << threads << " threads";
      // The header's check bits (zlib also checks them while inflating).
      EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
    }
    // This holds for the cases listed, not for all sizes, because strips end on whole rows: 10
    // rows of 101 bytes are 1010 in all, yet would make a single strip at a strip size of 1000.
    if (c.stripBytes < plan.filteredBytes) {
      EXPECT_GT(plan.strips.size(), 1u);
    }
  }
}

TEST(Strips, SameBytesWhateverTheThreadCount) {
  const Bytes pixels = VariedImage(600, 400, 5);
  ImageDataInput input;
  input.blocks.push_back(RowBlock{pixels.data(), 600, 600, 400});
  input.step = 3;
  input.filters = kFilterBitsAll;
  input.stripBytes = 9000;
  // Each row filters to 601 bytes, so 9000 is reached after 15 rows and 400 rows make 27 strips.
  // Four threads must share them out, and 64 threads are more than there are strips.
  const Bytes one = CompressImageData(input, 1, UINT64_MAX);
  EXPECT_EQ(CompressImageData(input, 4, UINT64_MAX), one);
  EXPECT_EQ(CompressImageData(input, 64, UINT64_MAX), one);
}

TEST(Strips, BlocksStartOverWithAZeroRowAbove) {
  // Adam7 passes as blocks: each block's first row is filtered as if the row
  // above were zeros, also when a strip starts in the middle of a block or
  // spans a block boundary. Empty blocks are skipped.
  const Bytes a = VariedImage(40, 9, 1), b = VariedImage(13, 30, 2), c = VariedImage(90, 3, 3);
  ImageDataInput input;
  input.blocks = {RowBlock{a.data(), 40, 40, 9}, RowBlock{nullptr, 0, 0, 0},
                  RowBlock{b.data(), 13, 13, 30}, RowBlock{c.data(), 90, 90, 3}};
  input.step = 1;
  input.filters = kFilterBitsAll;
  // The expected stream filters each block by itself, which restarts it with no row above, and
  // then joins the results in block order. The empty block adds nothing.
  Bytes want = FilterAll(ScalarFilterKernels(), kFilterBitsAll, a.data(), 40, 40, 9, 1);
  const Bytes wantB = FilterAll(ScalarFilterKernels(), kFilterBitsAll, b.data(), 13, 13, 30, 1);
  const Bytes wantC = FilterAll(ScalarFilterKernels(), kFilterBitsAll, c.data(), 90, 90, 3, 1);
  want.insert(want.end(), wantB.begin(), wantB.end());
  want.insert(want.end(), wantC.begin(), wantC.end());
  // The blocks filter to rows of 41, 14 and 91 bytes. A size of 1 puts each row in its own strip;
  // at 50, the first block's rows go two to a strip and its ninth is left to share one with the
  // next block's first row, 41 + 14 = 55; the last size takes all 1062 bytes at once.
  for (uint64_t stripBytes : {uint64_t{1}, uint64_t{50}, uint64_t{100}, kStripBytes}) {
    input.stripBytes = stripBytes;
    for (int level : {0, 1, 6}) {
      input.level = level;
      EXPECT_EQ(InflateStream(CompressImageData(input, 4, UINT64_MAX), want.size()), want)
          << "strips of " << stripBytes << ", level " << level;
    }
  }
}

void SwapFirstAndThird(const uint8_t* in, uint8_t* out, size_t n) {
  // Works on whole 3-byte pixels, so n should be a multiple of 3; one or two bytes left over are
  // not written. The buffers must not be the same, since out[i] is stored before in[i] is read for
  // the third byte.
  for (size_t i = 0; i + 3 <= n; i += 3) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
  }
}

TEST(Strips, TransformedRowsAreFilteredAndUsedAsTheRowAbove) {
  const Bytes pixels = VariedImage(300, 50, 9);
  Bytes swapped(pixels.size());
  for (uint32_t y = 0; y < 50; ++y) SwapFirstAndThird(&pixels[y * 300], &swapped[y * 300], 300);
  ImageDataInput input;
  // The block points at the untransformed pixels. Only the expected result is made from the
  // swapped copy, so the two agree only if the transform is applied to both the current row and
  // the row above.
  input.blocks.push_back(RowBlock{pixels.data(), 300, 300, 50});
  input.step = 3;
  input.filters = kFilterBitsAll;
  input.transform = SwapFirstAndThird;
  input.stripBytes = 1000;  // strips start mid-image: the row above is transformed too
  const Bytes want =
      FilterAll(ScalarFilterKernels(), kFilterBitsAll, swapped.data(), 300, 300, 50, 3);
  EXPECT_EQ(InflateStream(CompressImageData(input, 2, UINT64_MAX), want.size()), want);
}

TEST(Strips, PlanCutsWholeRowsAndCoversEveryRowOnce) {
  const Bytes pixels(100 * 1000);
  ImageDataInput input;
  input.blocks.push_back(RowBlock{pixels.data(), 100, 100, 1000});
  input.stripBytes = 1000;
  const StripPlan plan = PlanStrips(input);
  uint64_t next = 0;
  for (const Strip& strip : plan.strips) {
    // Requiring each strip to start at the running total rules out gaps, overlaps and strips out
    // of order; the final total then shows that no rows are missing at the end.
    EXPECT_EQ(strip.firstRow, next);
    // The 101 is 100 pixel bytes plus the filter type byte.
    EXPECT_EQ(strip.filteredBytes, strip.rowCount * 101);
    next += strip.rowCount;
  }
  EXPECT_EQ(next, 1000u);
  EXPECT_EQ(plan.strips.size(), 100u);  // 10 rows of 101 bytes reach 1000
  input.stripBytes = kStripBytes;
  EXPECT_EQ(PlanStrips(input).strips.size(), 1u);  // a small image is one strip
}

TEST(Strips, DefaultStripsShareTheImageAmongEightUpToTheLongest) {
  const struct {
    uint64_t filteredBytes, stripBytes;
  } sizes[] = {
      {0, kStripBytes},
      {1, kStripBytes},
      {kShareStrips * kStripBytes, kStripBytes},
      {kShareStrips * kStripBytes + 1, kStripBytes + 1},
      {1080 * 5761, 777735},  // 1920 x 1080 RGB: an eighth, rounded up
      {kShareStrips * kLongStripBytes, kLongStripBytes},
      {UINT64_MAX, kLongStripBytes},
  };
  // The UINT64_MAX case checks the rounding: adding 7 before dividing by 8 would wrap around to 6
  // and pick the shortest size instead of the longest.
  for (const auto& c : sizes) {
    EXPECT_EQ(StripBytesFor(c.filteredBytes), c.stripBytes) << c.filteredBytes;
  }
  // PlanStrips takes it when no size is given: whole rows, so eight strips
  // of at least the share each, the last one shorter; then strips of the
  // longest size.
  const struct {
    uint32_t rowBytes, rows;
    size_t strips;
  } plans[] = {{5760, 1080, 8}, {100, 1000, 1}, {4096, 2200, 9}};
  // In the first plan 135 rows of 5761 bytes are exactly the share of 777735, so 1080 rows make
  // eight strips. In the last one, strips of at least an eighth could number eight at most, so
  // nine shows the upper limit at work.
  for (const auto& c : plans) {
    const Bytes pixels(uint64_t{c.rowBytes} * c.rows);
    ImageDataInput input;
    input.blocks.push_back(RowBlock{pixels.data(), c.rowBytes, c.rowBytes, c.rows});
    const StripPlan plan = PlanStrips(input);
    EXPECT_EQ(plan.strips.size(), c.strips) << c.rowBytes << " x " << c.rows;
    const uint64_t least = StripBytesFor(plan.filteredBytes);
    // The last strip holds whatever rows remain and may fall below the share, so it is left out.
    // Writing the test as i + 1 < size also avoids an unsigned underflow on an empty plan.
    for (size_t i = 0; i + 1 < plan.strips.size(); ++i) {
      EXPECT_GE(plan.strips[i].filteredBytes, least);
      // A strip stops at the row that reaches the size, so it goes past it by less than one
      // filtered row, which is rowBytes + 1.
      EXPECT_LT(plan.strips[i].filteredBytes, least + c.rowBytes + 1);
    }
  }
}

TEST(Strips, RefusesBadInputAndAStreamOverTheLimit) {
  const Bytes pixels(64);
  ImageDataInput input;
  input.blocks.push_back(RowBlock{pixels.data(), 8, 8, 8});
  // The values just outside the accepted range of 0 to 12.
  for (int level : {-1, 13}) {
    input.level = level;
    EXPECT_THROW(PlanStrips(input), const char*);
  }
  input.level = 6;
  input.step = 0;
  EXPECT_THROW(PlanStrips(input), const char*);
  input.step = 1;
  input.blocks[0].stride = 7;  // shorter than a row
  EXPECT_THROW(PlanStrips(input), const char*);
  // Each field is put back before the next check, so every refusal above has a single cause and
  // the compression below runs on valid input.
  input.blocks[0].stride = 8;
  const Bytes stream = CompressImageData(input, 1, UINT64_MAX);
  try {
    CompressImageData(input, 1, stream.size() - 1);
    ADD_FAILURE() << "no throw";
  } catch (const char* message) {
    // EXPECT_EQ compares C strings by address, not by text, so the thrown pointer must be
    // kStripsTooLarge itself and not a copy of its message.
    EXPECT_EQ(message, kStripsTooLarge);
  }
  // The limit is inclusive: a stream of exactly that many bytes is still returned.
  EXPECT_EQ(CompressImageData(input, 1, stream.size()), stream);
  const StripPlan plan = PlanStrips(input);
  // An index one past the last strip is reported through the failure field of the result, not by a
  // throw.
  EXPECT_NE(CompressStrip(plan, plan.strips.size()).failure, nullptr);
}

// ---- The coder of each strip ----

// A photograph's kind of data: smooth rows with a little noise, which leaves
// small residues with few exact repeats after filtering.
Bytes NoisyImage(size_t rowBytes, uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  Bytes pixels(rowBytes * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < rowBytes; ++x) {
      // The ramp rises by 1 every 7 bytes and every 3 rows under noise of 0 to 8, so a byte
      // differs from the one 3 to its left by -8 to 9, apart from the wrap at 256.
      pixels[y * rowBytes + x] = static_cast<uint8_t>(x / 7 + y / 3 + random() % 9);
    }
  }
  return pixels;
}

// Data with long exact repeats: a random tile over and over.
Bytes RepeatedImage(size_t rowBytes, uint32_t height, unsigned seed) {
  std::mt19937 random(seed);
  // Neither the 900-byte nor the 3000-byte rows of the tests are a multiple of 997, so a row is
  // not a copy of the one above that Up would cancel. The repeats are left for the coder, at a
  // distance well inside deflate's 32768-byte window.
  const Bytes tile = RandomBytes(997, &random);
  Bytes pixels(rowBytes * height);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = tile[i % tile.size()];
  return pixels;
}

TEST(StripCoders, EachCoderJoinsIntoOneStream) {
  const Bytes noisy = NoisyImage(900, 300, 1);
  const Bytes repeated = RepeatedImage(900, 300, 2);
  for (const Bytes* pixels : {&noisy, &repeated}) {
    const Bytes want =
        FilterAll(ScalarFilterKernels(), kFilterBitsAll, pixels->data(), 900, 900, 300, 3);
    for (StripCoder coder :
         {StripCoder::kLibdeflate, StripCoder::kRuns, StripCoder::kLiterals, StripCoder::kChoose}) {
      // A strip per row, a few strips, one strip.
      for (uint64_t stripBytes : {uint64_t{1}, uint64_t{70000}, kStripBytes}) {
        // Rows filter to 901 bytes, so the three sizes give 300 strips, then 4 strips of up to 78
        // rows, then one with nothing to join.
        ImageDataInput input;
        input.blocks.push_back(RowBlock{pixels->data(), 900, 900, 300});
        input.step = 3;
        input.filters = kFilterBitsAll;
        input.coder = coder;
        input.stripBytes = stripBytes;
        EXPECT_EQ(InflateStream(CompressImageData(input, 3, UINT64_MAX), want.size()), want)
            << "coder " << static_cast<int>(coder) << ", strips of " << stripBytes;
      }
    }
  }
}

TEST(StripCoders, EachStripTakesTheCoderThatSuitsItsData) {
  const Bytes noisy = NoisyImage(3000, 200, 3);
  const Bytes repeated = RepeatedImage(3000, 200, 4);
  const Bytes want =
      FilterAll(ScalarFilterKernels(), kFilterBitsAll, noisy.data(), 3000, 3000, 200, 3);
  const Bytes wantRepeated =
      FilterAll(ScalarFilterKernels(), kFilterBitsAll, repeated.data(), 3000, 3000, 200, 3);
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  ASSERT_NE(compressor, nullptr);
  // Either of the other two coders is accepted here; the test fixes only that noisy data moves
  // away from libdeflate.
  EXPECT_NE(ChooseStripCoder(compressor, 6, want.data(), want.size()), StripCoder::kLibdeflate);
  EXPECT_EQ(ChooseStripCoder(compressor, 6, wantRepeated.data(), wantRepeated.size()),
            StripCoder::kLibdeflate);
  // Below the choice's level, and on strips too short to sample: libdeflate.
  EXPECT_EQ(ChooseStripCoder(compressor, kCoderChoiceLevel - 1, want.data(), want.size()),
            StripCoder::kLibdeflate);
  // The same data as the first check, cut to one byte under the minimum, so only the length can
  // account for the different answer.
  EXPECT_EQ(ChooseStripCoder(compressor, 6, want.data(), kCoderSampleMinStrip - 1),
            StripCoder::kLibdeflate);
  libdeflate_free_compressor(compressor);

  // An image of both kinds in bands, a strip each: the chosen stream is no
  // longer than the best single coder's, and smaller than libdeflate alone.
  Bytes bands = noisy;
  bands.insert(bands.end(), repeated.begin(), repeated.end());
  bands.insert(bands.end(), noisy.begin(), noisy.end());
  ImageDataInput input;
  input.blocks.push_back(RowBlock{bands.data(), 3000, 3000, 600});
  input.step = 3;
  input.filters = kFilterBitsAll;
  // Exactly the 200 filtered rows of one band, so no strip mixes the two kinds of data and each
  // can get the coder that suits it.
  input.stripBytes = 200 * 3001;
  // The input is captured by reference, so the level set further down takes effect in later calls.
  // Each call also leaves its coder set in the input.
  auto size = [&input](StripCoder coder) {
    input.coder = coder;
    return CompressImageData(input, 2, UINT64_MAX).size();
  };
  const size_t chosen = size(StripCoder::kChoose);
  const size_t libdeflate = size(StripCoder::kLibdeflate);
  EXPECT_LT(chosen, libdeflate);
  EXPECT_LT(chosen, size(StripCoder::kRuns));
  EXPECT_LT(chosen, size(StripCoder::kLiterals));
  // Level 1 keeps libdeflate on every strip: the same bytes.
  input.level = 1;
  EXPECT_EQ(size(StripCoder::kChoose), size(StripCoder::kLibdeflate));
}

// ---- The block walker on streams zlib made ----

Bytes RawDeflate(const Bytes& data, int level, int strategy, int flushEvery) {
  z_stream z;
  // Zeroed allocator fields tell zlib to use its default allocator; deflateInit2 reads them, so
  // this must come first.
  std::memset(&z, 0, sizeof z);
  // Negative window bits ask for a raw deflate stream, with no zlib header and no checksum at the
  // end.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  // compressBound does not allow for the flushes, each of which adds a few bytes, hence the extra
  // room. The stream has to fit, because deflate is called just once per piece.
  Bytes out(compressBound(data.size()) + 1024);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  while (at < data.size()) {
    const size_t n = std::min<size_t>(flushEvery, data.size() - at);
    z.next_in = const_cast<uint8_t*>(&data[at]);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    // A full flush closes the current block, adds an empty stored one and drops the history, so
    // the walker meets several blocks and byte-aligned stored headers. Only the last piece is
    // finished, which marks the final block.
    EXPECT_NE(deflate(&z, at == data.size() ? Z_FINISH : Z_FULL_FLUSH), Z_STREAM_ERROR);
  }
  // The loop does not run for empty data, but a valid stream still needs its final block.
  if (data.empty()) deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(FindFinalBlock, FindsTheLastBlockOfEveryKind) {
  std::mt19937 random(3);
  const Bytes noise = RandomBytes(100000, &random);
  const Bytes text = VariedImage(1000, 100, 4);
  struct Case {
    const Bytes* data;
    int level, strategy, flushEvery;
  };
  // Between them the cases reach the three block types: Z_FIXED gives fixed codes, level 0 stored
  // blocks and the default strategy dynamic codes. A flushEvery of 1 << 30 is longer than the
  // data, so the whole input is finished in one call.
  const Case cases[] = {
      {&text, 6, Z_DEFAULT_STRATEGY, 1 << 30},
      {&text, 6, Z_DEFAULT_STRATEGY, 7000},
      {&text, 9, Z_FIXED, 30000},
      {&text, 0, Z_DEFAULT_STRATEGY, 1 << 30},
      {&noise, 6, Z_DEFAULT_STRATEGY, 20000},
      {&text, 1, Z_HUFFMAN_ONLY, 5000},
      {&text, 4, Z_RLE, 1 << 30},
  };
  for (const Case& c : cases) {
    const Bytes stream = RawDeflate(*c.data, c.level, c.strategy, c.flushEvery);
    uint64_t header = 0, end = 0;
    ASSERT_TRUE(FindFinalBlock(stream.data(), stream.size(), &header, &end))
        << c.level << " " << c.strategy << " " << c.flushEvery;
    // Both positions count bits. The final block may end inside a byte and the rest of that byte
    // is padding, so rounding up must give the length of the stream: an end of 8001 bits means
    // 1001 bytes.
    EXPECT_EQ((end + 7) / 8, stream.size());
    // Deflate fills bytes from the low bit up, so bit 19 is bit 3 of byte 2. The first bit of a
    // block header is set on the final block only.
    EXPECT_EQ((stream[header / 8] >> (header % 8)) & 1, 1);
  }
}

TEST(FindFinalBlock, RefusesDamagedAndShortData) {
  const Bytes text = VariedImage(500, 40, 8);
  const Bytes stream = RawDeflate(text, 6, Z_DEFAULT_STRATEGY, 1 << 30);
  uint64_t header = 0, end = 0;
  // Even the shortest cut must be refused: the last byte of the stream holds at least one bit of
  // the final block.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, stream.size() / 2, stream.size() - 1}) {
    const Bytes shortened(stream.begin(), stream.begin() + cut);
    EXPECT_FALSE(FindFinalBlock(shortened.data(), shortened.size(), &header, &end)) << cut;
  }
  const uint8_t reserved[] = {0x07};  // BFINAL with block type 3
  EXPECT_FALSE(FindFinalBlock(reserved, 1, &header, &end));
  // The length field reads 5, so its complement would have to be 0xFFFA, but the two bytes after
  // it are 0.
  const uint8_t badStored[] = {0x01, 0x05, 0x00, 0x00, 0x00};  // NLEN not ~LEN
  EXPECT_FALSE(FindFinalBlock(badStored, 5, &header, &end));
  // Whatever the bytes, the walk ends without reading out of bounds.
  std::mt19937 random(5);
  for (int i = 0; i < 2000; ++i) {
    const Bytes junk = RandomBytes(1 + random() % 300, &random);
    // The result is ignored because random bytes may happen to form a valid final block. Each
    // buffer is exactly as long as the size passed in, 1 to 300 bytes, so a memory checker can
    // notice a read past the end.
    FindFinalBlock(junk.data(), junk.size(), &header, &end);
  }
}

}  // namespace
}  // namespace pngmill
