// reduce: lossless changes of a PNG image's format, found by looking at every
// pixel. Every image is read as 16-bit R, G, B, A (the values a decoder gives
// for it in that format: grey repeated into R, G and B, samples below 16 bits
// scaled up by their bit replication, palette entries looked up, a tRNS
// colour giving alpha 0 and every other pixel full alpha), and a format is
// allowed only when it stores exactly those values again:
//
// - 16 -> 8 bits when every sample is a multiple of 257 (its two bytes equal);
// - RGB -> grey when R = G = B everywhere; grey 8 -> 4, 2, 1 bits when every
//   level is a multiple of 17, 85, 255 (and so for 16-bit levels);
// - the alpha channel dropped when every pixel is opaque, or turned into a
//   tRNS colour when alpha is only 0 or full, every transparent pixel has the
//   same colour and no opaque pixel has it;
// - a palette (with tRNS for the entries that are not opaque, which come
//   first so that tRNS stays short) when there are at most 256 colours of 8
//   bits, at the smallest depth that indexes them, its entries in one of
//   several orders.
//
// With `alpha` the colour of a fully transparent pixel is free: every such
// pixel reads as (0, 0, 0, 0), so that they all share one palette entry or
// one tRNS colour, and compress as one run.
//
// The chunks whose values depend on the format follow it: bKGD (a format
// that cannot hold its colour is not offered; a palette gains an entry for
// it when none has it), sBIT (cut to the new depth, the largest of R, G and
// B for grey). A file with hIST keeps its palette as it is (only its depth
// may shrink); an RGB file with a suggested PLTE keeps its colour type.
//
// No Node.js, V8 or NAN type appears here.
#ifndef PNGMILL_OPTIMIZE_REDUCE_H_
#define PNGMILL_OPTIMIZE_REDUCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pngmill {
namespace optimizer {

// PNG colour types.
constexpr uint8_t kGrey = 0;
constexpr uint8_t kRgb = 2;
constexpr uint8_t kPalette = 3;
constexpr uint8_t kGreyAlpha = 4;
constexpr uint8_t kRgba = 6;

// The layout of an image's samples and the chunks that give them meaning.
struct Format {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 8;
  uint8_t colorType = kRgba;
  std::vector<uint8_t> palette;                    // PLTE: R, G, B per entry
  std::vector<uint8_t> paletteAlpha;               // tRNS of a palette image
  bool hasKey = false;                             // tRNS of a grey or RGB image
  uint16_t key[3] = {0, 0, 0};                     // at the image's depth: grey in key[0]
  std::optional<std::vector<uint8_t>> background;  // bKGD's data for this format
  std::optional<std::vector<uint8_t>> sbit;        // sBIT's data for this format

  int Channels() const;
  // Bytes of one row: ceil(width * depth * channels / 8).
  uint64_t RowBytes() const;
  // The filter's pixel step: bytes of a whole pixel, at least 1.
  size_t Step() const;
  uint64_t ImageBytes() const { return RowBytes() * height; }
};

// Rows of an image, without filter bytes, `rowBytes` apart.
struct Image {
  Format format;
  const uint8_t* rows = nullptr;
  // Owner of `rows` when the image was made here (else the caller keeps them).
  std::vector<uint8_t> own;
};

// Reads one row of `format` into width * 4 samples of 16-bit RGBA. With
// `freeAlpha`, transparent pixels read as (0, 0, 0, 0).
void ExpandRow(const Format& format, const uint8_t* row, bool freeAlpha, uint16_t* out);

// What the chunks of the file (other than the image's own) ask of a format.
struct Constraints {
  bool keepColorType = false;  // an RGB(A) file with a suggested PLTE
  bool keepPalette = false;    // hIST: the palette as it is
  // bKGD's colour as 16-bit R, G, B, when the file has a bKGD this
  // module can read; a bKGD it cannot read keeps the format as it is.
  std::optional<std::vector<uint16_t>> background;
  bool keepFormat = false;
  // iCCP: a profile is for grey or for colour images, so the result stays on
  // the input's side (true: grey or grey+alpha; false: RGB, RGBA or palette).
  std::optional<bool> profileGrey;
  // sBIT's significant bits as R, G, B, A (A 0 when the image has none).
  std::optional<std::vector<uint8_t>> sbit;
};

// The chunks' demands, from the input's format and its bKGD, sBIT, hIST and
// PLTE chunks (null when absent).
Constraints ReadConstraints(const Format& input, const std::vector<uint8_t>* bkgd,
                            const std::vector<uint8_t>* sbit, bool hasHist);

enum class PaletteOrder : uint8_t {
  kKeep,       // the input palette's order, unused and duplicate entries removed
  kLuma,       // by luminance
  kFrequency,  // most used first
  kFirstUse,   // in the order the pixels first use them
};

struct ReduceOptions {
  bool reduce = true;                // false: the input's format only
  bool freeAlpha = false;            // see above
  std::vector<PaletteOrder> orders;  // palette candidates, when a palette fits
};

// A format the image can be stored in, ready to be built.
struct Candidate {
  Format format;
  std::string label;  // e.g. "palette 4-bit, by luminance", for reports
  bool sameAsInput = false;
};

// Looks at every pixel of `input` and lists the formats it can take, the
// input's own first (with only its unused palette entries kept when the
// palette cannot change). Throws std::bad_alloc.
std::vector<Candidate> FindCandidates(const Image& input, const Constraints& constraints,
                                      const ReduceOptions& options);

// The rows of `input` in `target`'s format (a candidate of FindCandidates).
// Throws std::bad_alloc.
Image BuildImage(const Image& input, const Format& target, bool freeAlpha);

// Whether every pixel of `a` and `b` (same size) reads the same as 16-bit
// RGBA; with `freeAlpha` the colour of transparent pixels is not compared.
// *where gets the first pixel that differs.
bool SamePixels(const Image& a, const Image& b, bool freeAlpha, std::string* where);

}  // namespace optimizer
}  // namespace pngmill

#endif  // PNGMILL_OPTIMIZE_REDUCE_H_
