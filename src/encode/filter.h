// Row filters of the PNG image data, for the parallel encoder engine.
//
// Each row of a PNG image (or of an Adam7 pass) goes into the zlib stream as
// one filter type byte followed by the row's bytes, each turned into its
// difference from a prediction made of its neighbours: a, the byte one pixel
// to the left; b, the byte above; c, the byte above and to the left (0 where
// there is no such byte, on the first pixel of a row and on the first row of
// an image or pass). The filters work on whole bytes whatever the bit depth;
// the pixel step is the bytes of one complete pixel, at least 1, so packed
// depths below 8 step by one byte and 16-bit samples count two bytes each.
//
//   0 None     x            2 Up       x - b
//   1 Sub      x - a        3 Average  x - floor((a + b) / 2)
//   4 Paeth    x - whichever of a, b, c is nearest to a + b - c (ties: a, b)
//
// Filter choice reproduces libpng 1.6's default heuristic exactly, row by
// row: among the candidate filters, the one whose filtered bytes, read as
// signed, have the least sum of absolute values; ties go to the earlier
// filter in the order above. The candidates follow libpng too (see
// CandidateFilters), so a file written by this engine carries the same filter
// byte on every row as one written by libpng with the same mask.
//
// Every kernel has a plain C++ reference; x86 builds add SSE2 kernels (and
// SSE4.1 where it measured faster), chosen once from the CPU's features, and
// aarch64 builds Neon kernels (filter_neon.h). No
// Node.js, V8 or NAN type appears here.
#ifndef PNGMILL_ENCODE_FILTER_H_
#define PNGMILL_ENCODE_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pngmill {

// Filter type bytes.
constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kFilterSub = 1;
constexpr uint8_t kFilterUp = 2;
constexpr uint8_t kFilterAverage = 3;
constexpr uint8_t kFilterPaeth = 4;

// Masks of allowed filters: the bits of libpng's PNG_FILTER_NONE ...
// PNG_FILTER_PAETH, so the same number means the same set in both engines.
constexpr unsigned kFilterBitNone = 0x08;
constexpr unsigned kFilterBitSub = 0x10;
constexpr unsigned kFilterBitUp = 0x20;
constexpr unsigned kFilterBitAverage = 0x40;
constexpr unsigned kFilterBitPaeth = 0x80;
constexpr unsigned kFilterBitsAll = 0xF8;

// The filters libpng tries on each row of an image, as a mask of the bits
// above. `mask` is what was asked for, 0 meaning libpng's default: None alone
// for palette images (colour type 3) and depths below 8, all five otherwise.
// Bits outside kFilterBitsAll are ignored. As libpng does when it starts the
// rows: a single-row image drops Up, Average and Paeth, a single-column image
// drops Sub, Average and Paeth (the image's own width and height, also for
// Adam7 passes), and an empty set becomes None.
unsigned CandidateFilters(unsigned mask, int colorType, int bitDepth, uint32_t width,
                          uint32_t height);

// One set of filter kernels. Each filters n bytes of `row` into `out` (which
// must not overlap the inputs); `prev` is the row above (n bytes, never
// null: pass zeros for the first row) and `step` the pixel step, 1 to 8.
struct FilterKernels {
  const char* name;
  void (*sub)(const uint8_t* row, size_t n, size_t step, uint8_t* out);
  void (*up)(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out);
  void (*average)(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out);
  void (*paeth)(const uint8_t* row, const uint8_t* prev, size_t n, size_t step, uint8_t* out);
  // Sum over n bytes of min(v, 256 - v): the absolute value of each byte
  // read as signed, the measure the heuristic minimises.
  uint64_t (*signedSum)(const uint8_t* data, size_t n);
};

// The plain C++ reference kernels.
const FilterKernels& ScalarFilterKernels();
// The fastest set this CPU runs, chosen on first use and kept.
const FilterKernels& FastFilterKernels();
// Every set this CPU runs, the reference first (for the tests and the
// benchmark).
std::vector<const FilterKernels*> SupportedFilterKernels();

// Filters rows one at a time with the heuristic. Holds its scratch rows, so
// one RowFilter serves one thread; make one per strip job.
class RowFilter {
 public:
  // rowBytes: bytes of one row (without the filter byte), at least 1.
  // step: the pixel step, 1 to 8. candidates: as from CandidateFilters.
  // Throws std::bad_alloc.
  RowFilter(const FilterKernels& kernels, unsigned candidates, size_t rowBytes, size_t step);

  // Writes the chosen filter type byte and the rowBytes filtered bytes to
  // out[0 .. rowBytes]. prev: the row above, or null for the first row of
  // an image or pass.
  void Filter(const uint8_t* row, const uint8_t* prev, uint8_t* out);

  // Filters with one given filter type (0 to 4), no choice; same layout.
  void FilterWith(uint8_t type, const uint8_t* row, const uint8_t* prev, uint8_t* out);

 private:
  const FilterKernels& kernels_;
  unsigned candidates_;
  size_t rowBytes_;
  size_t step_;
  std::vector<uint8_t> zeros_;
  std::vector<uint8_t> tryRow_;
  std::vector<uint8_t> bestRow_;
};

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_FILTER_H_
