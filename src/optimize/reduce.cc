/*
 * Finds the smaller formats a PNG image fits losslessly and rewrites its rows in one of them.
 * ReadConstraints turns the ancillary chunks into limits, FindCandidates gathers pixel statistics
 * through Analyse and derives formats from them, and BuildImage stores the rows in a chosen one.
 * These steps and SamePixels meet in ExpandRow, which turns a row of any format into 16-bit RGBA,
 * so formats are compared by what they decode to. The same freeAlpha value has to be used
 * throughout, because it changes what transparent pixels read as and therefore which palette or
 * key is chosen.
 */
#include "optimize/reduce.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace pngmill {
namespace optimizer {

namespace {

// The factor that scales a sample of `depth` bits to 16 by bit replication.
constexpr uint16_t Scale(int depth) {
  // The largest sample times its factor is 0xFFFF at every depth, e.g. 15 * 0x1111 at 4 bits. A
  // 16-bit value therefore fits a depth exactly when it is a multiple of the factor, and dividing
  // by the factor gives the sample back.
  return depth == 1 ? 0xFFFF : depth == 2 ? 0x5555 : depth == 4 ? 0x1111 : depth == 8 ? 257 : 1;
}

// Here x counts samples, not pixels, so callers multiply by the channel count themselves. Samples
// below 8 bits are packed from the high bits down: at depth 2, x = 5 is in byte 1, shifted right
// by 4. Any depth not listed is read as two bytes, high byte first.
inline unsigned Sample(const uint8_t* row, uint32_t x, int depth) {
  switch (depth) {
    case 1:
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 2:
      return (row[x >> 2] >> (6 - 2 * (x & 3))) & 3;
    case 4:
      return (row[x >> 1] >> (4 - 4 * (x & 1))) & 15;
    case 8:
      return row[x];
    default:
      return (unsigned{row[2 * x]} << 8) | row[2 * x + 1];
  }
}

// The inverse of Sample. Below 8 bits the value is ORed into its byte, so the row must start
// zeroed, each sample may be written only once, and value must be less than 2^depth or it spills
// into its neighbours.
inline void PutSample(uint8_t* row, uint32_t x, int depth, unsigned value) {
  switch (depth) {
    case 1:
      row[x >> 3] |= static_cast<uint8_t>(value << (7 - (x & 7)));
      break;
    case 2:
      row[x >> 2] |= static_cast<uint8_t>(value << (6 - 2 * (x & 3)));
      break;
    case 4:
      row[x >> 1] |= static_cast<uint8_t>(value << (4 - 4 * (x & 1)));
      break;
    case 8:
      row[x] = static_cast<uint8_t>(value);
      break;
    default:
      row[2 * x] = static_cast<uint8_t>(value >> 8);
      row[2 * x + 1] = static_cast<uint8_t>(value);
  }
}

// Packs the high bytes with R on top and alpha lowest. The low bytes are dropped, so two 16-bit
// colours can give one result; it identifies a colour exactly only when every sample has equal
// bytes, which is why palettes depend on all8.
inline uint32_t Rgba8(const uint16_t* p) {
  return (uint32_t{static_cast<uint8_t>(p[0] >> 8)} << 24) |
         (uint32_t{static_cast<uint8_t>(p[1] >> 8)} << 16) |
         (uint32_t{static_cast<uint8_t>(p[2] >> 8)} << 8) | static_cast<uint8_t>(p[3] >> 8);
}

// Size, bKGD and sBIT are left out of the comparison, and the key counts only when it is in use.
bool SameFormat(const Format& a, const Format& b) {
  return a.bitDepth == b.bitDepth && a.colorType == b.colorType && a.palette == b.palette &&
         a.paletteAlpha == b.paletteAlpha && a.hasKey == b.hasKey &&
         (!a.hasKey || std::memcmp(a.key, b.key, sizeof a.key) == 0);
}

// A colour seen in the image, for palettes.
struct Colour {
  uint32_t rgba;
  uint64_t count;
  // Number of the first pixel with this colour, counted row by row; UINT64_MAX for an entry added
  // only for bKGD.
  uint64_t firstUse;
  int inputIndex;  // the lowest input palette index of this colour, or 256
};

// What one look at every pixel found.
struct Stats {
  bool all8 = true;  // every sample's two bytes equal
  bool grey = true;
  bool opaque = true;
  bool binaryAlpha = true;  // alpha 0 or full only
  // Set at the first pixel with alpha 0, whose colour goes into `transparent` as the reference for
  // later ones.
  bool haveTransparent = false;
  bool transparentUniform = true;
  uint16_t transparent[3] = {0, 0, 0};
  // Worked out only when alpha is binary and the transparent colour is uniform; otherwise it stays
  // false and says nothing.
  bool transparentUsedOpaque = false;
  // Every grey level a multiple of Scale(1), Scale(2), Scale(4).
  bool fits1 = true, fits2 = true, fits4 = true;
  bool badIndex = false;
  // Once this is set, `colours` is empty and stays so.
  bool tooManyColours = false;
  std::vector<Colour> colours;  // at most 256
};

// Fills a fresh Stats from one pass over the rows, plus a second pass when a tRNS key is still
// possible. The yes/no findings start out true and are cleared by the first pixel that contradicts
// them, so an image without pixels keeps them.
void Analyse(const Image& input, bool freeAlpha, Stats* s) {
  const Format& f = input.format;
  const uint64_t rowBytes = f.RowBytes();
  const size_t entries = f.palette.size() / 3;
  std::vector<uint16_t> row(size_t{f.width} * 4);
  std::unordered_map<uint32_t, uint32_t> index;  // colour -> place in s->colours
  // Remembers the previous pixel's colour so that runs of one colour skip the hash lookup;
  // UINT32_MAX as the place means nothing is remembered yet.
  uint32_t lastColour = 0;
  uint32_t lastPlace = UINT32_MAX;
  uint64_t pixel = 0;
  // Only the low byte matters in the end: 0xABAB leaves 0 there, 0xABAC leaves 0x07. The high byte
  // just carries the sample's own high byte and is masked off after the loop.
  uint16_t orAll = 0;  // OR over samples of (high byte ^ low byte)
  for (uint32_t y = 0; y < f.height; ++y) {
    const uint8_t* raw = input.rows + y * rowBytes;
    if (f.colorType == kPalette) {
      for (uint32_t x = 0; x < f.width; ++x) {
        // Checked on the raw indices, since ExpandRow turns one that is out of range into opaque
        // black and the pixels would no longer show it.
        if (Sample(raw, x, f.bitDepth) >= entries) s->badIndex = true;
      }
    }
    ExpandRow(f, raw, freeAlpha, row.data());
    for (uint32_t x = 0; x < f.width; ++x, ++pixel) {
      const uint16_t* p = &row[size_t{x} * 4];
      orAll |= static_cast<uint16_t>(((p[0] >> 8) ^ p[0]) | ((p[1] >> 8) ^ p[1]) |
                                     ((p[2] >> 8) ^ p[2]) | ((p[3] >> 8) ^ p[3]));
      const uint16_t a = p[3];
      if (a != 0xFFFF) {
        s->opaque = false;
        if (a != 0) {
          s->binaryAlpha = false;
        } else if (!s->haveTransparent) {
          s->haveTransparent = true;
          // Six bytes, so R, G and B without alpha. With freeAlpha they are zero for every
          // transparent pixel, which keeps the colour uniform.
          std::memcpy(s->transparent, p, sizeof s->transparent);
        } else if (std::memcmp(s->transparent, p, sizeof s->transparent) != 0) {
          s->transparentUniform = false;
        }
      }
      if (p[0] != p[1] || p[0] != p[2]) {
        s->grey = false;
      } else {
        // Each factor divides the next larger one, so a level that fits 1 bit also fits 2 and 4.
        // Only grey pixels are tested, so these flags mean something only while `grey` holds.
        // Transparent pixels are tested too, which lets a key colour fit the chosen depth.
        if (p[0] % Scale(4) != 0) s->fits4 = false;
        if (p[0] % Scale(2) != 0) s->fits2 = false;
        if (p[0] % Scale(1) != 0) s->fits1 = false;
      }
      // Must come after the tests above: they need every pixel, while colour counting can stop
      // early.
      if (s->tooManyColours) continue;
      const uint32_t colour = Rgba8(p);
      if (lastPlace != UINT32_MAX && colour == lastColour) {
        s->colours[lastPlace].count++;
        continue;
      }
      auto found = index.find(colour);
      if (found == index.end()) {
        // This would be the 257th colour, one more than an 8-bit index can address.
        if (s->colours.size() == 256) {
          s->tooManyColours = true;
          s->colours.clear();
          index.clear();
          continue;
        }
        found = index.emplace(colour, static_cast<uint32_t>(s->colours.size())).first;
        s->colours.push_back(Colour{colour, 0, pixel, 256});
      }
      lastColour = colour;
      lastPlace = found->second;
      s->colours[lastPlace].count++;
    }
  }
  s->all8 = (orAll & 0xFF) == 0;
  // Palette input: each colour's first index, for the order that keeps them.
  if (f.colorType == kPalette && !s->tooManyColours) {
    // Runs from the last entry to the first, so that among duplicate entries the lowest index is
    // written last and stays.
    for (size_t i = entries; i-- > 0;) {
      uint16_t p[4] = {
          static_cast<uint16_t>(f.palette[3 * i] * 257),
          static_cast<uint16_t>(f.palette[3 * i + 1] * 257),
          static_cast<uint16_t>(f.palette[3 * i + 2] * 257),
          static_cast<uint16_t>(i < f.paletteAlpha.size() ? f.paletteAlpha[i] * 257 : 0xFFFF)};
      // The same rewriting ExpandRow does; without it a transparent entry with a colour of its own
      // would not be found among the colours collected.
      if (freeAlpha && p[3] == 0) p[0] = p[1] = p[2] = 0;
      auto found = index.find(Rgba8(p));
      if (found != index.end()) s->colours[found->second].inputIndex = static_cast<int>(i);
    }
  }
  // Whether an opaque pixel has the transparent pixels' colour (then that
  // colour cannot be a tRNS key).
  if (s->haveTransparent && s->transparentUniform && s->binaryAlpha) {
    // Needs its own pass because an opaque pixel of that colour may come before the first
    // transparent one.
    for (uint32_t y = 0; y < f.height && !s->transparentUsedOpaque; ++y) {
      ExpandRow(f, input.rows + y * rowBytes, freeAlpha, row.data());
      for (uint32_t x = 0; x < f.width; ++x) {
        const uint16_t* p = &row[size_t{x} * 4];
        if (p[3] != 0 && std::memcmp(p, s->transparent, sizeof s->transparent) == 0) {
          s->transparentUsedOpaque = true;
          break;
        }
      }
    }
  }
}

// bKGD and sBIT in `target`'s format, from the values the constraints hold.
// False when bKGD's colour does not fit the format.
bool FillChunks(Format* target, const Constraints& c) {
  const int d = target->bitDepth;
  // A target copied from the input can bring the input's chunk data along, which must not survive
  // when the constraints hold none.
  target->background.reset();
  target->sbit.reset();
  if (c.background) {
    const std::vector<uint16_t>& b = *c.background;
    std::vector<uint8_t> data;
    // Two bytes a value whatever the depth.
    auto put = [&data](unsigned v, int) {
      data.push_back(static_cast<uint8_t>(v >> 8));
      data.push_back(static_cast<uint8_t>(v));
    };
    switch (target->colorType) {
      case kGrey:
      case kGreyAlpha:
        // At 4 bits 0x3333 is stored as 3, while 0x3334 lies between two levels and rules the
        // format out.
        if (b[0] != b[1] || b[0] != b[2] || b[0] % Scale(d) != 0) return false;
        put(b[0] / Scale(d), d);
        break;
      case kRgb:
      case kRgba:
        for (int i = 0; i < 3; ++i) {
          if (b[i] % Scale(d) != 0) return false;
          put(b[i] / Scale(d), d);
        }
        break;
      default: {
        // The first opaque entry of that colour, else any entry of it.
        const size_t entries = target->palette.size() / 3;
        int found = -1;
        for (size_t i = 0; i < entries; ++i) {
          bool same = true;
          for (int k = 0; k < 3; ++k) same = same && target->palette[3 * i + k] * 257 == b[k];
          if (!same) continue;
          // The alpha list may be shorter than the palette; entries past its end are opaque.
          const bool opaque = i >= target->paletteAlpha.size() || target->paletteAlpha[i] == 255;
          if (found < 0 || opaque) found = static_cast<int>(i);
          if (opaque) break;
        }
        if (found < 0) return false;
        data.push_back(static_cast<uint8_t>(found));
      }
    }
    target->background = std::move(data);
  }
  if (c.sbit) {
    const std::vector<uint8_t>& s = *c.sbit;
    // sBIT of a palette image describes the 8-bit palette entries, not the indices, so the index
    // depth plays no part.
    const int sampleDepth = target->colorType == kPalette ? 8 : d;
    auto cut = [sampleDepth](int v) { return static_cast<uint8_t>(std::min(v, sampleDepth)); };
    const int colour = std::max({s[0], s[1], s[2]});
    std::vector<uint8_t> data;
    switch (target->colorType) {
      case kGrey:
        data = {cut(colour)};
        break;
      case kGreyAlpha:
        // A stored alpha of 0 means the input had no alpha channel, so the new one is declared
        // significant at full depth. Colour bits of 5, 6, 5 become 6 in grey.
        data = {cut(colour), cut(s[3] != 0 ? s[3] : sampleDepth)};
        break;
      case kRgba:
        data = {cut(s[0]), cut(s[1]), cut(s[2]), cut(s[3] != 0 ? s[3] : sampleDepth)};
        break;
      default:
        data = {cut(s[0]), cut(s[1]), cut(s[2])};
    }
    target->sbit = std::move(data);
  }
  return true;
}

// The smallest depth of 1, 2, 4, 8 and 16 at which bKGD's grey level fits.
int BackgroundGreyDepth(const Constraints& c) {
  // The lowest depth, so that the caller's maximum is left to the pixels alone.
  if (!c.background) return 1;
  // R alone is enough here, as FillChunks later turns down a grey format for a colour that is not
  // grey. A level of 0x1111 is no multiple of 0xFFFF or 0x5555 and gives 4.
  const uint16_t v = (*c.background)[0];
  for (int d : {1, 2, 4, 8}) {
    if (v % Scale(d) == 0) return d;
  }
  return 16;
}

// Whether bKGD's colour survives a cut to 8 bits, that is, whether each value has two equal bytes.
// True without a bKGD.
bool BackgroundFits8(const Constraints& c) {
  if (!c.background) return true;
  for (uint16_t v : *c.background) {
    if (v % 257 != 0) return false;
  }
  return true;
}

// Indices can only be 1, 2, 4 or 8 bits deep, so 5 entries already take 4 bits and 17 take 8.
int IndexDepth(size_t entries) {
  return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

const char* OrderName(PaletteOrder order) {
  switch (order) {
    case PaletteOrder::kKeep:
      return "input order";
    case PaletteOrder::kLuma:
      return "by luminance";
    case PaletteOrder::kFrequency:
      return "by use";
    default:
      return "by first use";
  }
}

std::string Describe(const Format& f) {
  // Indexed by colour type; 1 and 5 are not PNG colour types and only fill the gaps.
  static const char* const kNames[] = {"grey", "?", "RGB", "palette", "grey+alpha", "?", "RGBA"};
  std::string s = std::string(kNames[f.colorType]) + " " + std::to_string(f.bitDepth) + "-bit";
  if (f.hasKey) s += " + tRNS";
  if (f.colorType == kPalette) s += " (" + std::to_string(f.palette.size() / 3) + " colours)";
  return s;
}

}  // namespace

int Format::Channels() const {
  switch (colorType) {
    case kRgb:
      return 3;
    case kGreyAlpha:
      return 2;
    case kRgba:
      return 4;
    default:
      return 1;
  }
}

// Widened to 64 bits before multiplying, so a large width cannot overflow. Five 2-bit pixels are
// 10 bits and round up to 2 bytes.
uint64_t Format::RowBytes() const { return (uint64_t{width} * bitDepth * Channels() + 7) / 8; }

size_t Format::Step() const {
  const size_t bits = size_t{bitDepth} * Channels();
  return bits < 8 ? 1 : bits / 8;
}

void ExpandRow(const Format& f, const uint8_t* row, bool freeAlpha, uint16_t* out) {
  const int d = f.bitDepth;
  const uint16_t scale = Scale(d);
  const uint32_t w = f.width;
  switch (f.colorType) {
    case kGrey:
      for (uint32_t x = 0; x < w; ++x, out += 4) {
        const unsigned v = Sample(row, x, d);
        out[0] = out[1] = out[2] = static_cast<uint16_t>(v * scale);
        // The key is at the image's own depth, so it is compared with the sample before scaling.
        out[3] = f.hasKey && v == f.key[0] ? 0 : 0xFFFF;
      }
      break;
    case kRgb:
      for (uint32_t x = 0; x < w; ++x, out += 4) {
        const unsigned r = Sample(row, 3 * x, d), g = Sample(row, 3 * x + 1, d),
                       b = Sample(row, 3 * x + 2, d);
        out[0] = static_cast<uint16_t>(r * scale);
        out[1] = static_cast<uint16_t>(g * scale);
        out[2] = static_cast<uint16_t>(b * scale);
        out[3] = f.hasKey && r == f.key[0] && g == f.key[1] && b == f.key[2] ? 0 : 0xFFFF;
      }
      break;
    case kPalette: {
      const size_t entries = f.palette.size() / 3;
      for (uint32_t x = 0; x < w; ++x, out += 4) {
        const unsigned i = Sample(row, x, d);
        // Reading the palette here would run past its end. Analyse reports such an index
        // separately through badIndex.
        if (i >= entries) {
          out[0] = out[1] = out[2] = 0;
          out[3] = 0xFFFF;
          continue;
        }
        out[0] = static_cast<uint16_t>(f.palette[3 * i] * 257);
        out[1] = static_cast<uint16_t>(f.palette[3 * i + 1] * 257);
        out[2] = static_cast<uint16_t>(f.palette[3 * i + 2] * 257);
        out[3] =
            i < f.paletteAlpha.size() ? static_cast<uint16_t>(f.paletteAlpha[i] * 257) : 0xFFFF;
      }
      break;
    }
    case kGreyAlpha:
      for (uint32_t x = 0; x < w; ++x, out += 4) {
        out[0] = out[1] = out[2] = static_cast<uint16_t>(Sample(row, 2 * x, d) * scale);
        out[3] = static_cast<uint16_t>(Sample(row, 2 * x + 1, d) * scale);
      }
      break;
    default:
      for (uint32_t x = 0; x < w; ++x, out += 4) {
        for (int k = 0; k < 4; ++k)
          out[k] = static_cast<uint16_t>(Sample(row, 4 * x + k, d) * scale);
      }
  }
  if (freeAlpha) {
    // Every case above has moved `out` past the row by w * 4, so it is wound back to the start.
    // This step comes last because alpha from a key or palette is known only now.
    out -= size_t{w} * 4;
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      if (out[3] == 0) out[0] = out[1] = out[2] = 0;
    }
  }
}

Constraints ReadConstraints(const Format& input, const std::vector<uint8_t>* bkgd,
                            const std::vector<uint8_t>* sbit, bool hasHist) {
  Constraints c;
  const int d = input.bitDepth;
  const uint8_t ct = input.colorType;
  if (ct != kPalette && !input.palette.empty()) c.keepColorType = true;
  if (ct == kPalette && hasHist) c.keepPalette = true;
  if (bkgd != nullptr) {
    const std::vector<uint8_t>& b = *bkgd;
    // Big-endian, and it reads without a bounds check: the size tests below must stay to the left
    // of the calls in their conditions.
    auto value = [&b](size_t i) { return (unsigned{b[2 * i]} << 8) | b[2 * i + 1]; };
    // The largest sample at this depth, e.g. 15 at 4 bits. A larger bKGD value counts as
    // unreadable rather than being cut.
    const unsigned limit = (1u << d) - 1;
    if (ct == kPalette) {
      if (b.size() == 1 && b[0] < input.palette.size() / 3) {
        const uint8_t* e = &input.palette[3 * b[0]];
        c.background = std::vector<uint16_t>{static_cast<uint16_t>(e[0] * 257),
                                             static_cast<uint16_t>(e[1] * 257),
                                             static_cast<uint16_t>(e[2] * 257)};
      }
    } else if (ct == kGrey || ct == kGreyAlpha) {
      if (b.size() == 2 && value(0) <= limit) {
        const uint16_t v = static_cast<uint16_t>(value(0) * Scale(d));
        c.background = std::vector<uint16_t>{v, v, v};
      }
    } else if (b.size() == 6 && value(0) <= limit && value(1) <= limit && value(2) <= limit) {
      c.background = std::vector<uint16_t>{static_cast<uint16_t>(value(0) * Scale(d)),
                                           static_cast<uint16_t>(value(1) * Scale(d)),
                                           static_cast<uint16_t>(value(2) * Scale(d))};
    }
    // Reached for a wrong length, a value over the limit or an index past the palette.
    // FindCandidates then offers the input's format only.
    if (!c.background) c.keepFormat = true;
  }
  if (sbit != nullptr) {
    const std::vector<uint8_t>& s = *sbit;
    const int sampleDepth = ct == kPalette ? 8 : d;
    const size_t wanted = ct == kGrey ? 1 : ct == kGreyAlpha ? 2 : ct == kRgba ? 4 : 3;
    bool valid = s.size() == wanted;
    // A single value outside 1 to the sample depth makes the whole chunk invalid, and the format
    // is then kept.
    for (uint8_t v : s) valid = valid && v >= 1 && v <= sampleDepth;
    if (valid) {
      // Alpha stays 0 unless the input has an alpha channel; FillChunks relies on that mark. Grey
      // with 5 bits becomes 5, 5, 5, 0.
      std::vector<uint8_t> v(4, 0);
      if (ct == kGrey || ct == kGreyAlpha) {
        v[0] = v[1] = v[2] = s[0];
        if (ct == kGreyAlpha) v[3] = s[1];
      } else {
        v[0] = s[0];
        v[1] = s[1];
        v[2] = s[2];
        if (ct == kRgba) v[3] = s[3];
      }
      c.sbit = std::move(v);
    } else {
      c.keepFormat = true;
    }
  }
  return c;
}

std::vector<Candidate> FindCandidates(const Image& input, const Constraints& c,
                                      const ReduceOptions& options) {
  const Format& in = input.format;
  std::vector<Candidate> out;
  Candidate own;
  own.format = in;
  own.label = Describe(in) + " (as it is)";
  own.sameAsInput = true;
  // Goes in first, so the duplicate test in `add` also drops any format equal to the input's own.
  out.push_back(own);
  if (!options.reduce || c.keepFormat) return out;

  Stats s;
  Analyse(input, options.freeAlpha, &s);
  // Such pixels have no defined colour to preserve, so nothing but the input's format is offered.
  if (s.badIndex) return out;
  // Takes a format only if it stays on the profile's side, can hold the chunks and is not listed
  // yet. A palette counts as colour here, so a grey profile excludes it.
  auto add = [&out, &c](Format f, std::string label) {
    const bool grey = f.colorType == kGrey || f.colorType == kGreyAlpha;
    if (c.profileGrey && grey != *c.profileGrey) return;
    if (!FillChunks(&f, c)) return;
    for (const Candidate& seen : out) {
      if (SameFormat(seen.format, f)) return;
    }
    Candidate candidate;
    candidate.format = std::move(f);
    candidate.label = std::move(label);
    out.push_back(std::move(candidate));
  };

  // The smallest format without a palette.
  if (!c.keepPalette) {
    Format f;
    f.width = in.width;
    f.height = in.height;
    const bool grey = s.grey && !c.keepColorType;
    // All four conditions are needed, because a key makes every pixel of its colour transparent.
    // If red occurs both opaque and transparent, the key is refused and a full alpha channel is
    // used instead.
    const bool key = !s.opaque && s.binaryAlpha && s.transparentUniform && !s.transparentUsedOpaque;
    const bool alpha = !s.opaque && !key;
    f.colorType = grey ? (alpha ? kGreyAlpha : kGrey) : (alpha ? kRgba : kRgb);
    int depth = s.all8 && BackgroundFits8(c) ? 8 : 16;
    if (in.bitDepth < 8 && in.colorType != kPalette) depth = std::min(depth, 8);
    // Only grey without alpha goes below 8 bits here; PNG has no such depths for RGB, RGBA or grey
    // with alpha.
    if (f.colorType == kGrey && depth == 8) {
      const int levels = s.fits1 ? 1 : s.fits2 ? 2 : s.fits4 ? 4 : 8;
      // The deeper need wins: black and white pixels fit 1 bit, but a bKGD level of 0x1111 raises
      // the depth to 4. It cannot exceed 8, as BackgroundFits8 has already held.
      depth = std::max(levels, BackgroundGreyDepth(c));
    }
    f.bitDepth = static_cast<uint8_t>(depth);
    if (key) {
      f.hasKey = true;
      // Exact, because the transparent pixels took part in the depth tests: level 0x3333 at 4 bits
      // gives key 3.
      for (int k = 0; k < 3; ++k) f.key[k] = static_cast<uint16_t>(s.transparent[k] / Scale(depth));
      // A grey key lives in key[0] alone, and SameFormat compares all three values, so the others
      // are set to one fixed value.
      if (grey) f.key[1] = f.key[2] = 0;
    }
    add(std::move(f), "");
  }

  // Palettes.
  const bool paletteFits = s.all8 && !s.tooManyColours && !c.keepColorType && BackgroundFits8(c);
  if (c.keepPalette) {
    // hIST counts the input's entries: the palette stays, only the depth may shrink.
    Format f = in;
    // Goes by the number of entries, not by the indices in use: 10 entries at 8 bits can drop to 4
    // even if the pixels use just two.
    f.bitDepth = static_cast<uint8_t>(std::max<int>(IndexDepth(in.palette.size() / 3), 1));
    if (f.bitDepth < in.bitDepth) add(std::move(f), "");
  } else if (paletteFits && !s.colours.empty()) {
    std::vector<Colour> colours = s.colours;
    if (c.background) {
      const std::vector<uint16_t>& b = *c.background;
      const uint32_t rgb = (uint32_t{static_cast<uint8_t>(b[0] >> 8)} << 24) |
                           (uint32_t{static_cast<uint8_t>(b[1] >> 8)} << 16) |
                           (uint32_t{static_cast<uint8_t>(b[2] >> 8)} << 8);
      bool found = false;
      // Alpha is masked off, since bKGD names a colour only and FillChunks accepts an entry of any
      // alpha.
      for (const Colour& colour : colours) found = found || (colour.rgba & 0xFFFFFF00) == rgb;
      // Opaque, with a count of 0 and the highest positions, so that it sorts behind the colours
      // pixels use in every order but luminance.
      if (!found) colours.push_back(Colour{rgb | 0xFF, 0, UINT64_MAX, 256});
    }
    // With 256 colours in use, an extra one for bKGD makes 257, and no palette is offered.
    if (colours.size() <= 256) {
      for (PaletteOrder order : options.orders) {
        // Without an input palette every inputIndex is 256, so there is no order to keep.
        if (order == PaletteOrder::kKeep && in.colorType != kPalette) continue;
        std::vector<Colour> sorted = colours;
        auto luma = [](uint32_t v) {
          return 299 * (v >> 24) + 587 * ((v >> 16) & 255) + 114 * ((v >> 8) & 255);
        };
        // The sort must be stable: `colours` is in order of first use, so entries with equal
        // counts keep that order and the result is repeatable.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [order, &luma](const Colour& a, const Colour& b) {
                           // Entries that are not opaque first: tRNS ends at the last of them.
                           const bool ta = (a.rgba & 255) != 255, tb = (b.rgba & 255) != 255;
                           if (ta != tb) return ta;
                           switch (order) {
                             case PaletteOrder::kKeep:
                               return a.inputIndex < b.inputIndex;
                             case PaletteOrder::kLuma:
                               if (luma(a.rgba) != luma(b.rgba)) return luma(a.rgba) < luma(b.rgba);
                               // Different colours can share a luminance; the packed value settles
                               // the tie.
                               return a.rgba < b.rgba;
                             case PaletteOrder::kFrequency:
                               return a.count > b.count;
                             default:
                               return a.firstUse < b.firstUse;
                           }
                         });
        Format f;
        f.width = in.width;
        f.height = in.height;
        f.colorType = kPalette;
        f.bitDepth = static_cast<uint8_t>(IndexDepth(sorted.size()));
        for (const Colour& colour : sorted) {
          f.palette.push_back(static_cast<uint8_t>(colour.rgba >> 24));
          f.palette.push_back(static_cast<uint8_t>(colour.rgba >> 16));
          f.palette.push_back(static_cast<uint8_t>(colour.rgba >> 8));
          // Alphas are appended without gaps, so they line up with their entries only because the
          // sort puts the entries that are not opaque first.
          if ((colour.rgba & 255) != 255)
            f.paletteAlpha.push_back(static_cast<uint8_t>(colour.rgba));
        }
        // When two orders give the same palette, `add` keeps the first one with its label.
        add(std::move(f), std::string(", ") + OrderName(order));
      }
    }
  }
  for (Candidate& candidate : out) {
    // Until now the label held only the order's suffix. The description goes in front, e.g.
    // "palette 4-bit (10 colours), by luminance".
    if (!candidate.sameAsInput) candidate.label = Describe(candidate.format) + candidate.label;
  }
  return out;
}

Image BuildImage(const Image& input, const Format& target, bool freeAlpha) {
  Image out;
  out.format = target;
  const Format& in = input.format;
  const uint64_t inRow = in.RowBytes();
  const uint64_t outRow = target.RowBytes();
  // The zeros matter: PutSample ORs small samples in, and the unused bits at the end of a row stay
  // 0.
  out.own.assign(static_cast<size_t>(outRow * target.height), 0);
  // Points into `own`. Moving the Image keeps the buffer and the pointer valid, but a copy's
  // `rows` would still point into the original's buffer.
  out.rows = out.own.data();
  // The same palette at another depth: the indices as they are.
  if (in.colorType == kPalette && target.colorType == kPalette && in.palette == target.palette &&
      in.paletteAlpha == target.paletteAlpha) {
    // Going through colours would fold duplicate entries into one index and upset the per-entry
    // counts of hIST, so the indices are copied unchanged.
    for (uint32_t y = 0; y < in.height; ++y) {
      const uint8_t* from = input.rows + y * inRow;
      uint8_t* to = out.own.data() + y * outRow;
      for (uint32_t x = 0; x < in.width; ++x)
        PutSample(to, x, target.bitDepth, Sample(from, x, in.bitDepth));
    }
    return out;
  }
  std::unordered_map<uint32_t, uint8_t> lookup;
  for (size_t i = 0; i < target.palette.size() / 3; ++i) {
    const uint32_t alpha = i < target.paletteAlpha.size() ? target.paletteAlpha[i] : 255;
    const uint32_t v = (uint32_t{target.palette[3 * i]} << 24) |
                       (uint32_t{target.palette[3 * i + 1]} << 16) |
                       (uint32_t{target.palette[3 * i + 2]} << 8) | alpha;
    // emplace leaves an existing key alone, so the lowest index stands for a repeated colour.
    lookup.emplace(v, static_cast<uint8_t>(i));
  }
  const int d = target.bitDepth;
  const uint16_t scale = Scale(d);
  std::vector<uint16_t> row(size_t{in.width} * 4);
  uint32_t lastColour = 0;
  // 256 is no possible index and marks that nothing is remembered, so the first pixel is looked up
  // even if its colour is 0.
  unsigned lastIndex = 256;
  for (uint32_t y = 0; y < in.height; ++y) {
    ExpandRow(in, input.rows + y * inRow, freeAlpha, row.data());
    uint8_t* to = out.own.data() + y * outRow;
    const uint16_t* p = row.data();
    for (uint32_t x = 0; x < in.width; ++x, p += 4) {
      switch (target.colorType) {
        case kGrey:
          // Exact for a format FindCandidates chose. With a key, alpha needs no storing:
          // transparent pixels carry the key's colour, and ExpandRow turns that back into alpha 0.
          PutSample(to, x, d, p[0] / scale);
          break;
        case kGreyAlpha:
          PutSample(to, 2 * x, d, p[0] / scale);
          PutSample(to, 2 * x + 1, d, p[3] / scale);
          break;
        case kRgb:
          for (int k = 0; k < 3; ++k) PutSample(to, 3 * x + k, d, p[k] / scale);
          break;
        case kRgba:
          for (int k = 0; k < 4; ++k) PutSample(to, 4 * x + k, d, p[k] / scale);
          break;
        default: {
          const uint32_t colour = Rgba8(p);
          if (colour != lastColour || lastIndex == 256) {
            auto found = lookup.find(colour);
            // A colour missing from the palette gets entry 0. A palette from FindCandidates made
            // with the same freeAlpha holds every colour that occurs here.
            lastIndex = found == lookup.end() ? 0 : found->second;
            lastColour = colour;
          }
          PutSample(to, x, d, lastIndex);
        }
      }
    }
  }
  return out;
}

bool SamePixels(const Image& a, const Image& b, bool freeAlpha, std::string* where) {
  const Format& fa = a.format;
  const Format& fb = b.format;
  if (fa.width != fb.width || fa.height != fb.height) {
    *where = "the size differs";
    return false;
  }
  std::vector<uint16_t> ra(size_t{fa.width} * 4), rb(size_t{fa.width} * 4);
  for (uint32_t y = 0; y < fa.height; ++y) {
    ExpandRow(fa, a.rows + y * fa.RowBytes(), freeAlpha, ra.data());
    ExpandRow(fb, b.rows + y * fb.RowBytes(), freeAlpha, rb.data());
    // Whole rows are compared first, at 2 bytes a sample; the search by pixel runs only in a row
    // known to differ.
    if (std::memcmp(ra.data(), rb.data(), ra.size() * 2) == 0) continue;
    for (uint32_t x = 0; x < fa.width; ++x) {
      // Eight bytes are one pixel's four 16-bit samples, alpha included.
      if (std::memcmp(&ra[4 * size_t{x}], &rb[4 * size_t{x}], 8) != 0) {
        *where = "pixel " + std::to_string(x) + ", " + std::to_string(y) + " differs";
        return false;
      }
    }
  }
  return true;
}

}  // namespace optimizer
}  // namespace pngmill
