// sources: src/encode/png_write.cc
//
// Drives EncodeImage with options taken from the input's last twelve bytes
// (size, colour type, bit depth, stride padding, filter mask, strategy,
// level, interlacing, premultiplied BGRA, palette size and a few chunks) and
// the rows from the rest, then reads every file it writes back with libpng,
// untransformed. Rows that differ from the input (or, for premultiplied BGRA,
// from its straight conversion), a chunk that does not come back as given, a
// refusal the options do not explain, or success where they call for one
// crashes on purpose.
#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encode/png_write.h"

namespace {

// Every one of t[0] to t[11] is read further down, so a shorter input is dropped before anything
// is indexed.
constexpr size_t kOptionBytes = 12;
// Sides run from 0 to 32, so the largest image, four 16-bit channels at 32 by 32, takes 8192 bytes
// of rows without padding.
constexpr uint32_t kMaxSide = 32;

// A plain abort rather than assert, so the checks still work in builds that define NDEBUG.
void Check(bool condition) {
  if (!condition) abort();
}

// Relies on depth coming from kDepths: "<= 8" then means 1, 2, 4 or 8, and ">= 8" means 8 or 16. A
// depth of 3 would pass for type 3.
bool DepthAllowed(int type, int depth) {
  switch (type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth <= 8;
    default:
      return depth >= 8;
  }
}

int Channels(int type) { return type == 0 || type == 3 ? 1 : type == 4 ? 2 : type == 2 ? 3 : 4; }

// The straight RGBA value of one premultiplied colour byte, written out
// independently of the encoder's transform.
uint8_t Straight(uint8_t colour, uint8_t alpha) {
  // Fully transparent pixels carry no colour, and the division below needs a nonzero alpha.
  if (alpha == 0) return 0;
  // Adding half of alpha rounds to nearest: colour 64 with alpha 128 gives (16320 + 64) / 128 =
  // 128.
  const unsigned value = (colour * 255u + alpha / 2u) / alpha;
  // A colour larger than its alpha is not properly premultiplied but can occur in the input: 200
  // with alpha 100 gives 510, clamped to 255.
  return value > 255 ? 255 : static_cast<uint8_t>(value);
}

// Sample `x` of a row at `depth` bits (packed leftmost first).
unsigned Sample(const uint8_t* row, uint32_t x, int depth) {
  if (depth == 8) return row[x];
  // 16-bit samples are stored high byte first.
  if (depth == 16) return row[2 * x] << 8 | row[2 * x + 1];
  const int perByte = 8 / depth;
  // At depth 2, sample 1 is shifted right by 8 - 2 * 2 = 4 and masked with 3, which takes bits 5
  // and 4. The last sample in a byte gets shift 0.
  return (row[x / perByte] >> (8 - depth * (x % perByte + 1))) & ((1u << depth) - 1);
}

// A read cursor over bytes owned by the caller. `at` never exceeds `size`, which keeps the
// subtraction in ReadFromMemory from wrapping.
struct MemoryFile {
  const uint8_t* data;
  size_t size;
  size_t at;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t length) {
  auto* file = static_cast<MemoryFile*>(png_get_io_ptr(png));
  // png_error does not return; it goes through QuietError back to the setjmp in ReadBack, so a
  // truncated file ends as a false result.
  if (length > file->size - file->at) png_error(png, "read past the end");
  std::memcpy(out, file->data + file->at, length);
  file->at += length;
}

// An error handler must not return to libpng, hence the jump. Unlike the default handler it prints
// nothing.
void QuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void QuietWarning(png_structp, png_const_charp) {}

// Reads `file` back into `rows` and checks its header and chunks against
// `o`. libpng may longjmp back here: nothing with a destructor lives in this
// frame. Returns false on any difference or libpng error.
bool ReadBack(MemoryFile* file, const pngmill::EncodeOptions* o, png_bytep* rows) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietError, QuietWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // Both pointers are set before setjmp and not changed between it and a later jump, so they still
  // hold their values when an error lands here. A null info skips setjmp and shares the same
  // cleanup.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, file, ReadFromMemory);
  // Stops at the first image data, so the getters below see the chunks written ahead of it.
  png_read_info(png, info);
  bool same = png_get_image_width(png, info) == o->width &&
              png_get_image_height(png, info) == o->height &&
              png_get_bit_depth(png, info) == o->bitDepth &&
              png_get_color_type(png, info) == o->colorType &&
              png_get_interlace_type(png, info) ==
                  (o->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE);

  png_colorp palette = nullptr;
  int entries = 0;
  const bool hasPalette = png_get_PLTE(png, info, &palette, &entries) != 0;
  // Presence is compared before content, here and for the chunks below. Once `same` holds, a chunk
  // found in the file implies that its option is set, so the optional can be dereferenced.
  same = same && hasPalette == o->palette.has_value();
  if (same && hasPalette) {
    same = static_cast<size_t>(entries) * 3 == o->palette->size();
    for (int i = 0; same && i < entries; ++i) {
      const uint8_t* want = o->palette->data() + 3 * i;
      same = palette[i].red == want[0] && palette[i].green == want[1] && palette[i].blue == want[2];
    }
  }
  png_bytep alphas = nullptr;
  int alphaCount = 0;
  png_color_16p colour = nullptr;
  const bool hasTrns = png_get_tRNS(png, info, &alphas, &alphaCount, &colour) != 0;
  same = same && hasTrns == (o->paletteAlpha || o->transparentColour);
  if (same && o->paletteAlpha) {
    // The lengths must agree first, since alphaCount then bounds the memcmp on both sides.
    same = static_cast<size_t>(alphaCount) == o->paletteAlpha->size() &&
           std::memcmp(alphas, o->paletteAlpha->data(), alphaCount) == 0;
  }
  if (same && o->transparentColour) {
    const int64_t* v = o->transparentColour->value;
    same = o->transparentColour->count == 1
               ? colour->gray == v[0]
               : colour->red == v[0] && colour->green == v[1] && colour->blue == v[2];
  }
  png_color_16p background = nullptr;
  const bool hasBkgd = png_get_bKGD(png, info, &background) != 0;
  same = same && hasBkgd == o->background.has_value();
  if (same && hasBkgd) {
    const int64_t* v = o->background->value;
    // For palette images the background is an index into the palette, not a colour.
    if (o->colorType == PNG_COLOR_TYPE_PALETTE) {
      same = background->index == v[0];
    } else if (o->background->count == 1) {
      same = background->gray == v[0];
    } else {
      same = background->red == v[0] && background->green == v[1] && background->blue == v[2];
    }
  }
  png_fixed_point gamma = 0;
  same = same && (png_get_gAMA_fixed(png, info, &gamma) != 0) == o->gamma.has_value() &&
         (!o->gamma || gamma == *o->gamma);
  int intent = -1;
  same = same && (png_get_sRGB(png, info, &intent) != 0) == o->srgbIntent.has_value() &&
         (!o->srgbIntent || intent == *o->srgbIntent);
  png_timep time = nullptr;
  const bool hasTime = png_get_tIME(png, info, &time) != 0;
  same = same && hasTime == o->time.has_value();
  if (same && hasTime) {
    same = time->year == o->time->year && time->month == o->time->month &&
           time->day == o->time->day && time->hour == o->time->hour &&
           time->minute == o->time->minute && time->second == o->time->second;
  }
  png_uint_32 x = 0, y = 0;
  // Shared by pHYs and oFFs: the second getter may overwrite it, so each comparison has to follow
  // its own call.
  int unit = -1;
  const bool hasPhys = png_get_pHYs(png, info, &x, &y, &unit) != 0;
  same = same && hasPhys == o->density.has_value() &&
         (!hasPhys || (x == o->density->x && y == o->density->y && unit == o->density->unit));
  png_int_32 offsetX = 0, offsetY = 0;
  const bool hasOffs = png_get_oFFs(png, info, &offsetX, &offsetY, &unit) != 0;
  same =
      same && hasOffs == o->offset.has_value() &&
      (!hasOffs || (offsetX == o->offset->x && offsetY == o->offset->y && unit == o->offset->unit));
  png_textp text = nullptr;
  const int textCount = png_get_text(png, info, &text, nullptr);
  same = same && static_cast<size_t>(textCount) == o->text.size();
  for (int i = 0; same && i < textCount; ++i) {
    const pngmill::EncodeText& want = o->text[i];
    same = want.keyword == text[i].key && want.text == text[i].text;
    // The language and translated keyword are set only for the international types, so they are
    // compared only there.
    if (same && want.type >= pngmill::kTextInternational) {
      same = want.language == text[i].lang && want.translatedKeyword == text[i].lang_key;
    }
  }

  // The row buffers are sized from the options. Reading rows from a file whose header differs
  // could write past them, so this step depends on the checks above.
  if (same) {
    // Runs all the Adam7 passes itself, so interlaced files also arrive as complete rows.
    png_read_image(png, rows);
    // Reads on through the end of the file, so damage after the rows also reaches the error path.
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kOptionBytes) return 0;
  const uint8_t* t = data + size - kOptionBytes;
  const size_t length = size - kOptionBytes;
  static const int kTypes[] = {0, 2, 3, 4, 6};
  static const int kDepths[] = {1, 2, 4, 8, 16};

  pngmill::EncodeOptions o;
  o.width = t[0] % (kMaxSide + 1);  // 0 is refused
  o.height = t[1] % (kMaxSide + 1);
  o.colorType = kTypes[t[2] % 5];
  o.bitDepth = kDepths[t[3] % 5];
  const int type = static_cast<int>(o.colorType);
  const int depth = static_cast<int>(o.bitDepth);
  // Rounds up to whole bytes: 5 pixels of one 2-bit channel are 10 bits, which take 2 bytes.
  const uint64_t rowBytes = (o.width * depth * Channels(type) + 7) / 8;
  const uint64_t stride = rowBytes + t[4] % 4;
  if (t[4] & 4) o.stride = static_cast<int64_t>(stride);
  // Bit 2 of t[4] decides whether a stride is passed at all. With t[4] = 6 rows are rowBytes + 2
  // apart; with t[4] = 2 no stride is given and the rows are taken as tightly packed.
  const uint64_t usedStride = (t[4] & 4) ? stride : rowBytes;
  o.filter = t[5];                              // bits 0-2 are refused
  o.strategy = static_cast<int>(t[6] % 6) - 1;  // 4 is refused
  o.level = static_cast<int>(t[7] % 12) - 1;    // 10 is refused
  const uint8_t flags = t[8];
  o.interlace = flags & 1;
  // May be set for other formats too, where a refusal is expected.
  o.premultipliedBgra = (flags & 2) && (t[11] & 0x80);
  const size_t entries = 1 + t[9];
  const unsigned value = t[10];
  const unsigned max = depth == 16 ? 0xFFFF : (1u << depth) - 1;

  // Required for type 3 and optional for 2 and 6; types 0 and 4 get none here.
  if (type == 3 || ((type == 2 || type == 6) && (t[11] & 1))) {
    o.palette.emplace();
    for (size_t i = 0; i < entries * 3; ++i) o.palette->push_back(static_cast<uint8_t>(i * 37));
  }
  const size_t paletteEntries = o.palette ? o.palette->size() / 3 : 0;
  // Indices have at most 8 bits, so the limit stops at 256 entries. At depth 2 it is 4, and t[9] =
  // 4, giving 5 entries, does not fit.
  const bool paletteFits = paletteEntries <= (size_t{1} << (depth > 8 ? 8 : depth));
  if ((flags & 4) && type == 3 && paletteFits) {
    o.paletteAlpha.emplace();
    // Gives between one alpha and one per entry: value 10 with 4 entries yields three, 0, 11 and
    // 22.
    for (size_t i = 0; i <= value % paletteEntries; ++i) o.paletteAlpha->push_back(i * 11 & 0xFF);
  } else if ((flags & 4) && (type == 0 || type == 2)) {
    pngmill::EncodeColour colour;
    colour.count = type == 0 ? 1 : 3;
    // The mask keeps samples within the bit depth: value 1 at depth 8 gives 1, 4 and 7. All three
    // are filled, though `count` may say 1.
    for (int i = 0; i < 3; ++i) colour.value[i] = (value * 257 + i * 4099) & max;
    o.transparentColour = colour;
  }
  if ((flags & 8) && type == 3 && paletteFits) {
    o.background = pngmill::EncodeColour{1, {static_cast<int64_t>(value % paletteEntries), 0, 0}};
  } else if ((flags & 8) && type != 3) {
    pngmill::EncodeColour colour;
    colour.count = type == 2 || type == 6 ? 3 : 1;
    for (int i = 0; i < 3; ++i) colour.value[i] = (value * 263 + i * 1031) & max;
    o.background = colour;
  }
  if (flags & 16) {
    pngmill::EncodeText entry;
    entry.type = t[11] % 4;
    entry.keyword = "Comment";
    entry.text = std::string("pixels ") + std::to_string(value);
    if (entry.type >= pngmill::kTextInternational) {
      entry.language = "en-GB";
      entry.translatedKeyword = "Kommentar \xC3\xA4";
    }
    o.text.push_back(entry);
  }
  // The day need not exist in its month: value 61 gives 31 February. `valid` ignores the time, so
  // the encoder is expected to accept it. Second 60 is a leap second.
  if (flags & 32)
    o.time = pngmill::EncodeTime{2000 + value, 1 + value % 12, 1 + value % 31, 23, 59, 60};
  if (flags & 64) {
    o.gamma = 45455;
    if (t[11] & 2) o.srgbIntent = value % 4;
  }
  if (flags & 128) {
    o.density = pngmill::EncodePlacement{value * 100, 2835, value & 1};
    // The cast comes before the minus because `value` is unsigned and would otherwise wrap to a
    // huge positive number.
    o.offset = pngmill::EncodePlacement{-static_cast<int64_t>(value), 7, (value >> 1) & 1};
  }

  // What the options call for, worked out apart from the encoder's checks.
  bool valid = o.width > 0 && o.height > 0 && DepthAllowed(type, depth) &&
               (!o.premultipliedBgra || (type == 6 && depth == 8)) && (o.filter & 7) == 0 &&
               o.strategy <= 3 && o.level <= 9 &&
               (o.height - 1) * usedStride + rowBytes <= length && (type != 3 || paletteFits);
  // Runs only once the length check has passed, as Sample reads the rows. With 3 entries at depth
  // 2, a single sample of 3 makes the image one to refuse.
  if (valid && type == 3) {
    for (uint32_t y = 0; valid && y < o.height; ++y) {
      for (uint32_t x = 0; valid && x < o.width; ++x) {
        valid = Sample(data + y * usedStride, x, depth) < paletteEntries;
      }
    }
  }

  pngmill::PngBytes file;
  try {
    // Only EncodeError is caught; another exception type would escape and end the run.
    file = pngmill::EncodeImage(data, length, o);
  } catch (const pngmill::EncodeError& error) {
    // Only a refusal of the options, never the encoder failing on them.
    Check(!valid && error.fault != pngmill::EncodeFault::kEncode);
    return 0;
  }
  // Catches the opposite mistake: a file written for options that should have been refused.
  Check(valid);

  const uint32_t width = static_cast<uint32_t>(o.width);
  const uint32_t height = static_cast<uint32_t>(o.height);
  std::vector<uint8_t> decoded(height * rowBytes);
  std::vector<png_bytep> rows(height);
  // The rows point into `decoded`, which must not be resized while they are in use.
  for (uint32_t y = 0; y < height; ++y) rows[y] = decoded.data() + y * rowBytes;
  MemoryFile memory{file.data(), file.size(), 0};
  Check(ReadBack(&memory, &o, rows.data()));

  const unsigned padding = (width * depth * Channels(type)) % 8;
  for (uint32_t y = 0; y < height; ++y) {
    // Steps by the input's stride, while decoded rows are packed, so stride padding is never
    // compared.
    const uint8_t* in = data + y * usedStride;
    const uint8_t* out = rows[y];
    if (o.premultipliedBgra) {
      // x counts bytes, four to a pixel. The input order is blue, green, red, alpha, so red is
      // read from in[x + 2].
      for (uint32_t x = 0; x < width * 4; x += 4) {
        const uint8_t a = in[x + 3];
        Check(out[x] == Straight(in[x + 2], a) && out[x + 1] == Straight(in[x + 1], a) &&
              out[x + 2] == Straight(in[x], a) && out[x + 3] == a);
      }
      continue;
    }
    // `padding` is the number of bits used in a partial last byte, 0 when the row ends on a byte
    // boundary. Five 1-bit pixels give 5, and 0xFF00 >> 5 keeps the top five bits, 0xF8, of that
    // byte.
    const size_t whole = padding == 0 ? rowBytes : rowBytes - 1;
    Check(std::memcmp(in, out, whole) == 0);
    // The unused low bits of the last byte are written as 0.
    if (padding != 0) Check(out[whole] == (in[whole] & (0xFF00 >> padding)));
  }
  return 0;
}
