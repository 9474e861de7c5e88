// The libpng side of the decode engine's differential tests and fuzzing: the
// libpng path's read sequence (png_read_info, then the rows, with the same
// transforms for the RGBA formats, text through the unknown-chunk callback,
// messages captured), its answer filled into the engine's own result type,
// and the comparison of two results.
//
// Header-only, shared by test/native/decode_engine_test.cc and
// fuzz/decode_diff_fuzzer.cc.
#ifndef PNGMILL_TEST_NATIVE_LIBPNG_ORACLE_H_
#define PNGMILL_TEST_NATIVE_LIBPNG_ORACLE_H_

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/engine/fast_read.h"
#include "decode/image_data.h"

namespace pngmill {
namespace oracle {

using engine::Decoded;
using engine::Failure;
using engine::Format;

// State one decode shares with libpng's callbacks: the same pointer is registered for errors, for
// reading and for unknown chunks. It sits on LibpngDecode's stack and must outlive the png struct.
// Its pointers are borrowed, so nothing here is freed.
struct Session {
  const uint8_t* bytes;
  size_t length;
  // Next byte to hand to libpng. It starts at 8, past the signature, and never exceeds length.
  size_t position;
  // A fixed array, so OnError can keep the message without allocating right before it jumps.
  // Longer messages are cut to 255 characters.
  char error[256];
  bool sizeLimit;
  bool readText;
  Decoded* out;
};

// libpng requires that this does not return. The jump lands in the phase that last armed setjmp,
// which then returns false. The message is copied first because it may live in a stack frame the
// jump discards.
inline void OnError(png_structp png, png_const_charp message) {
  auto* s = static_cast<Session*>(png_get_error_ptr(png));
  std::snprintf(s->error, sizeof s->error, "%s", message);
  png_longjmp(png, 1);
}

inline void OnWarning(png_structp png, png_const_charp message) {
  auto* s = static_cast<Session*>(png_get_error_ptr(png));
  // Only libpng's own IHDR warnings: a chunk's text can quote the words.
  if (std::strcmp(message, "Image width exceeds user limit in IHDR") == 0 ||
      std::strcmp(message, "Image height exceeds user limit in IHDR") == 0) {
    // libpng follows this warning with a general IHDR error, so the flag is what lets LibpngDecode
    // report kTooLarge instead of kCorrupt.
    s->sizeLimit = true;
  }
  // An exception must not unwind through libpng's C frames, so a warning that cannot be stored is
  // dropped.
  try {
    s->out->report.Warn(message);
  } catch (...) {
  }
}

inline void OnRead(png_structp png, png_bytep destination, size_t count) {
  auto* s = static_cast<Session*>(png_get_io_ptr(png));
  // Subtracting keeps the test free of overflow, where position + count could wrap. With length
  // 100 and position 96, a read of 8 is more than the 4 bytes left and fails. png_error does not
  // return, so the copy below is not reached.
  if (count > s->length - s->position) png_error(png, "read past the end of the PNG buffer");
  std::memcpy(destination, s->bytes + s->position, count);
  s->position += count;
}

// Called by libpng for the text chunks and for chunks it does not know. A positive return means
// handled, so libpng keeps no copy of its own; 0 leaves the chunk to libpng's default treatment.
inline int OnChunk(png_structp png, png_unknown_chunkp chunk) {
  auto* s = static_cast<Session*>(png_get_user_chunk_ptr(png));
  bool text = std::memcmp(chunk->name, "tEXt", 4) == 0 ||
              std::memcmp(chunk->name, "zTXt", 4) == 0 || std::memcmp(chunk->name, "iTXt", 4) == 0;
  // Bit 0x20 of the first letter marks an ancillary chunk. "stRP" starts with 0x73, which has the
  // bit, and is passed over quietly; a name starting with 'A' (0x41) lacks it, and libpng fails on
  // the unhandled critical chunk.
  if (!text) return (chunk->name[0] & 0x20) != 0 ? 1 : 0;
  const char* warning;
  try {
    warning = engine::ReadTextChunk(chunk->name, chunk->data, chunk->size, &s->out->text,
                                    &s->out->textBytes);
  } catch (...) {
    warning = "out of memory for text, skipped";
  }
  // Goes through OnWarning with the chunk's name put in front. The chunk still counts as handled,
  // so bad text costs a warning and not the decode.
  if (warning != nullptr) png_chunk_warning(png, warning);
  return 1;
}

// The libpng path's allocator cap: no single block over 64 MiB, so that a
// chunk whose length claims gigabytes is refused before it is allocated.
inline png_voidp CappedMalloc(png_structp, png_alloc_size_t size) {
  // Exactly 64 MiB (67108864 bytes) is still granted. The cap covers libpng's own blocks only:
  // LibpngDecode allocates the pixels and the row table itself.
  return size > (size_t{64} << 20) ? nullptr : std::malloc(size);
}
inline void PlainFree(png_structp, png_voidp pointer) { std::free(pointer); }

// Five bytes a name, four letters and a zero, as png_set_keep_unknown_chunks expects; the count
// passed with it is 3 names, not bytes.
const png_byte kTextNames[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0};

// The phases arm setjmp: pointers and integers only.
inline bool ReadInfo(png_structp png, png_infop info, Session* s) {
  // Each phase arms its own jump, since jumping into a function that has returned is undefined.
  // The first pass gives 0 and goes on; an error comes back here with 1. Objects with destructors
  // are kept out because the jump would skip them.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, s, OnRead);
  // LibpngDecode has already compared these 8 bytes and started position after them. The two must
  // agree, or libpng would look for the signature in the IHDR chunk.
  png_set_sig_bytes(png, 8);
  if (s->readText) {
    // Makes libpng treat the three text chunks as unknown, which routes them to OnChunk instead of
    // its own text reader.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kTextNames, 3);
    png_set_read_user_chunk_fn(png, s, OnChunk);
  } else {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kTextNames, 3);
  }
  // Stops once the first IDAT's length and type are read, with its data still to come.
  // LibpngDecode relies on that position to find where the chunk begins.
  png_read_info(png, info);
  return true;
}

// Sets the transforms for the format, then has libpng recompute the info. A format other than the
// two RGBA ones gets no transform and keeps the file's samples.
inline bool Prepare(png_structp png, png_infop info, Format format) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (format == Format::kRgba16) {
    png_set_expand_16(png);
    png_set_gray_to_rgb(png);
    // Adds opaque alpha only where the pixels have none by then: alpha from the file or expanded
    // from tRNS stays.
    png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  } else if (format == Format::kRgba8) {
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    // Scales with rounding rather than dropping the low byte: 0x00FF becomes 1, not 0.
    png_set_scale_16(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  // Has to come before the update, so that png_read_image merges the Adam7 passes into full rows.
  png_set_interlace_handling(png);
  // From here the getters describe the output rows. An 8-bit RGB file 100 pixels wide goes from
  // 300 bytes a row to 400 for kRgba8.
  png_read_update_info(png, info);
  return true;
}

// Fills the rows, running every pass of an interlaced image. On false they may be partly written,
// and the caller drops them.
inline bool ReadImage(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// Must run before Prepare: the update rewrites the colour type that the tRNS branch tests. The
// getters hand out pointers into libpng's structs, so values are copied to outlast them. An absent
// chunk leaves its field unset.
inline void CopyChunks(png_structp png, png_infop info, Decoded* out) {
  engine::Chunks& c = out->chunks;
  png_colorp palette;
  int entries;
  if (png_get_PLTE(png, info, &palette, &entries) != 0) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < entries; i++) {
      bytes.push_back(palette[i].red);
      bytes.push_back(palette[i].green);
      bytes.push_back(palette[i].blue);
    }
    c.palette = bytes;
  }
  png_bytep alphas = nullptr;
  int numTrans = 0;
  png_color_16p color = nullptr;
  if (png_get_tRNS(png, info, &alphas, &numTrans, &color) != 0) {
    // tRNS holds a list of alphas for a palette image and one colour otherwise. The list may be
    // shorter than the palette: 4 alphas for 16 entries give a vector of 4.
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) {
      c.paletteAlphas = std::vector<uint8_t>(alphas, alphas + numTrans);
    } else if (color != nullptr) {
      engine::Color16 t;
      t.red = color->red;
      t.green = color->green;
      t.blue = color->blue;
      t.gray = color->gray;
      c.transparentColor = t;
    }
  }
  png_fixed_point gamma;
  // The fixed-point form is an integer, the gamma times 100000 (45455 for 1/2.2), so it compares
  // exactly.
  if (png_get_gAMA_fixed(png, info, &gamma) != 0) c.gamma = gamma;
  int intent;
  if (png_get_sRGB(png, info, &intent) != 0) c.srgbIntent = intent;
  png_color_16p background;
  if (png_get_bKGD(png, info, &background) != 0) {
    engine::Color16 b;
    // All five fields are copied whatever the colour type; Difference looks only at those that
    // apply.
    b.index = background->index;
    b.red = background->red;
    b.green = background->green;
    b.blue = background->blue;
    b.gray = background->gray;
    c.background = b;
  }
  png_uint_32 x, y;
  int unit;
  if (png_get_pHYs(png, info, &x, &y, &unit) != 0) c.density = engine::Pair{x, y, unit};
  png_int_32 ox, oy;
  if (png_get_oFFs(png, info, &ox, &oy, &unit) != 0) c.offset = engine::Pair{ox, oy, unit};
  png_timep time;
  if (png_get_tIME(png, info, &time) != 0) {
    c.time =
        engine::Time{time->year, time->month, time->day, time->hour, time->minute, time->second};
  }
  png_charp name;
  int compression;
  png_bytep profile;
  png_uint_32 profileLength;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0) {
    c.iccName = std::string(name);
    c.iccProfile.assign(profile, profile + profileLength);
  }
}

// Decodes with libpng as the libpng path does. As there, image data that
// cannot fill the image gets no block (decode/image_data.h): libpng reads it
// through into one scratch row for its verdict, and only a read that then
// succeeds (which cannot happen) decodes again into a block.
inline bool LibpngDecode(const uint8_t* bytes, size_t length, const engine::Options& options,
                         Decoded* out, bool weighImageData = true) {
  *out = Decoded{};
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (length < 8 || std::memcmp(bytes, kSignature, 8) != 0) {
    out->report.Fail(Failure::kSignature, "Not a PNG file");
    return false;
  }
  Session session{bytes, length, 8, {0}, false, options.readText, out};
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &session, OnError, OnWarning,
                                             nullptr, CappedMalloc, PlainFree);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // Covers both creations failing. png_destroy_read_struct accepts a null png, so one call serves
  // either case.
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    out->report.Fail(Failure::kMemory, "out of memory setting up libpng");
    return false;
  }
  bool ok = ReadInfo(png, info, &session);
  // Chosen once, after the header is read, and used for an error in any later phase too.
  Failure failure = session.sizeLimit ? Failure::kTooLarge : Failure::kCorrupt;
  uint8_t* pixels = nullptr;
  png_bytepp rows = nullptr;
  if (ok) {
    CopyChunks(png, info, out);
    // The file's own layout, which has to be taken before Prepare changes what the getters return.
    out->file.width = png_get_image_width(png, info);
    out->file.height = png_get_image_height(png, info);
    out->file.bitDepth = png_get_bit_depth(png, info);
    out->file.colorType = png_get_color_type(png, info);
    out->file.interlace = png_get_interlace_type(png, info);
    out->file.channels = png_get_channels(png, info);
    out->file.rowBytes = png_get_rowbytes(png, info);
    ok = Prepare(png, info, options.format);
  }
  if (ok) {
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->bitDepth = png_get_bit_depth(png, info);
    out->colorType = png_get_color_type(png, info);
    out->channels = png_get_channels(png, info);
    out->rowBytes = png_get_rowbytes(png, info);
    // Widened before multiplying: rows of 800000 bytes times 50000 rows is 40000000000, too large
    // for 32 bits. The limit is checked before anything is allocated.
    uint64_t total = uint64_t{out->rowBytes} * out->height;
    if (total > engine::kMaxPixelBytes) {
      png_destroy_read_struct(&png, &info, nullptr);
      out->report.Fail(Failure::kTooLarge, engine::kEnginePixelsTooLarge);
      return false;
    }
    // Bits per pixel as stored in the file, not as converted, since that is what the image data
    // inflates to: 16-bit RGB gives 48.
    const unsigned pixelBits = unsigned{out->file.bitDepth} * out->file.channels;
    // libpng has consumed the first IDAT's length and type, so 8 bytes back is the chunk's start.
    // With only an IHDR before it, position is 41 and the chunk starts at 33.
    const bool dryRun =
        weighImageData && !CanInflateTo(MeasureImageData(bytes, length, session.position - 8).bytes,
                                        FilteredBytes(out->file.width, out->file.height, pixelBits,
                                                      out->file.interlace != 0));
    // Zeroed because libpng leaves the unused bits of a row's last byte as it found them.
    pixels = static_cast<uint8_t*>(
        std::calloc(dryRun ? static_cast<size_t>(out->rowBytes) : static_cast<size_t>(total), 1));
    rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * out->height));
    if (pixels == nullptr || rows == nullptr) {
      std::free(pixels);
      std::free(rows);
      png_destroy_read_struct(&png, &info, nullptr);
      out->report.Fail(Failure::kMemory, engine::kEnginePixelsOutOfMemory);
      return false;
    }
    for (uint32_t i = 0; i < out->height; i++) {
      // In a dry run every row points at the same scratch row, each overwriting the last.
      rows[i] = dryRun ? pixels : pixels + uint64_t{i} * out->rowBytes;
    }
    ok = ReadImage(png, rows);
    std::free(rows);
    // Both allocations of this attempt are released before the second one. Passing false rules out
    // another dry run, so this recurses once at most, and the reset of *out there keeps chunks and
    // warnings from being recorded twice.
    if (ok && dryRun) {
      std::free(pixels);
      png_destroy_read_struct(&png, &info, nullptr);
      return LibpngDecode(bytes, length, options, out, false);
    }
    if (ok) {
      // Ownership of the block passes to the result here; on failure it is freed instead and
      // out->pixels stays unset.
      out->pixels = pixels;
      out->size = static_cast<size_t>(total);
    } else {
      std::free(pixels);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) out->report.Fail(failure, session.error);
  return ok;
}

// The differences between two results that matter: decision, failure kind,
// layout, pixels, chunk values and text. "" when they agree.
inline std::string Difference(const Decoded& a, const Decoded& b) {
  bool aOk = a.report.failure == Failure::kNone;
  bool bOk = b.report.failure == Failure::kNone;
  // The one tolerated disagreement, and it is one-sided: b may refuse an incomplete code that a
  // accepts. Swapping the arguments would report it as a difference.
  if (aOk && !bOk && engine::IsIncompleteCodeRefusal(b.report.error)) return "";
  if (aOk != bOk) {
    return std::string("decision: ") + (aOk ? "accepted" : a.report.error) + " vs " +
           (bOk ? "accepted" : b.report.error);
  }
  if (!aOk) {
    // Failures have to agree in kind only. The messages are shown, not compared, and warnings are
    // not compared at all.
    if (a.report.failure != b.report.failure) {
      return "failure kind: " + a.report.error + " vs " + b.report.error;
    }
    return "";
  }
  if (a.width != b.width || a.height != b.height || a.bitDepth != b.bitDepth ||
      a.colorType != b.colorType || a.channels != b.channels || a.rowBytes != b.rowBytes ||
      a.file.bitDepth != b.file.bitDepth || a.file.colorType != b.file.colorType ||
      a.file.interlace != b.file.interlace) {
    return "layout";
  }
  // Sizes first, so memcmp runs only over two blocks of equal length. The loop then finds the
  // first differing byte; with 400 bytes a row, byte 1203 is byte 3 of row 3.
  if (a.size != b.size || std::memcmp(a.pixels, b.pixels, a.size) != 0) {
    for (size_t i = 0; i < a.size && i < b.size; i++) {
      if (a.pixels[i] != b.pixels[i]) return "pixels differ from byte " + std::to_string(i);
    }
    // Reached when the shorter block matches the start of the longer one.
    return "pixel block size";
  }
  const engine::Chunks& x = a.chunks;
  const engine::Chunks& y = b.chunks;
  if (x.palette != y.palette) return "PLTE";
  if (x.paletteAlphas != y.paletteAlphas) return "tRNS alphas";
  if (x.transparentColor.has_value() != y.transparentColor.has_value()) return "tRNS presence";
  if (x.transparentColor) {
    const engine::Color16 &p = *x.transparentColor, &q = *y.transparentColor;
    // Bit 2 of the colour type means colour samples. Only the fields that apply are compared, so
    // leftovers in the others cannot count as a difference.
    bool grey = (a.file.colorType & 2) == 0;
    if (grey ? p.gray != q.gray : (p.red != q.red || p.green != q.green || p.blue != q.blue)) {
      return "tRNS colour";
    }
  }
  auto show = [](const auto& v) { return v ? std::to_string(*v) : std::string("none"); };
  if (x.gamma != y.gamma) return "gAMA " + show(x.gamma) + " vs " + show(y.gamma);
  if (x.srgbIntent != y.srgbIntent) {
    return "sRGB " + show(x.srgbIntent) + " vs " + show(y.srgbIntent);
  }
  if (x.background.has_value() != y.background.has_value()) return "bKGD presence";
  if (x.background) {
    const engine::Color16 &p = *x.background, &q = *y.background;
    // Palette has to be tested first: type 3 also has the colour bit set (3 & 2 is 2) and would
    // otherwise be compared by red, green and blue.
    bool same = a.file.colorType == 3    ? p.index == q.index
                : (a.file.colorType & 2) ? p.red == q.red && p.green == q.green && p.blue == q.blue
                                         : p.gray == q.gray;
    if (!same) return "bKGD value";
  }
  // Two absent values agree, and one absent value differs from any present one. The unit counts as
  // well as the numbers.
  auto pairs = [](const std::optional<engine::Pair>& p, const std::optional<engine::Pair>& q) {
    if (p.has_value() != q.has_value()) return false;
    return !p || (p->x == q->x && p->y == q->y && p->unit == q->unit);
  };
  if (!pairs(x.density, y.density)) return "pHYs";
  if (!pairs(x.offset, y.offset)) return "oFFs";
  if (x.time.has_value() != y.time.has_value()) return "tIME presence";
  if (x.time) {
    const engine::Time &p = *x.time, &q = *y.time;
    if (p.year != q.year || p.month != q.month || p.day != q.day || p.hour != q.hour ||
        p.minute != q.minute || p.second != q.second) {
      return "tIME";
    }
  }
  if (x.iccName != y.iccName || x.iccProfile != y.iccProfile) return "iCCP";
  // Compared before the loop, which indexes both lists by a's size. Order matters: the same texts
  // in another order differ.
  if (a.text.size() != b.text.size()) return "text count";
  for (size_t i = 0; i < a.text.size(); i++) {
    const engine::TextChunk &p = a.text[i], &q = b.text[i];
    if (p.keyword != q.keyword || p.text != q.text || p.language != q.language ||
        p.translatedKeyword != q.translatedKeyword || p.compressed != q.compressed ||
        p.utf8 != q.utf8) {
      return "text " + std::to_string(i);
    }
  }
  return "";
}

}  // namespace oracle
}  // namespace pngmill

#endif  // PNGMILL_TEST_NATIVE_LIBPNG_ORACLE_H_
