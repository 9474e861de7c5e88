#include "decode/engine/fast_read.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "decode/engine/overlap.h"
#include "decode/engine/parallel.h"
#include "decode/engine/thread_cache.h"
#include "decode/engine/unfilter.h"
#include "decode/engine/whole_inflate.h"
#include "decode/image_data.h"

namespace pngmill {
namespace engine {

const char kEnginePixelsTooLarge[] = "the image's pixels would exceed 1073741823 bytes";
const char kEnginePixelsOutOfMemory[] = "out of memory for the image's pixels";
const char kEngineTargetTooSmall[] = "the target is too small for the image's pixels";

namespace {

// The pixel blocks handed out outlive the decode and come from plain malloc:
// huge pages advised on them made a fresh 48 MB block cost 5 to 190 ms to
// fault in after the memory had sat idle (the host reclaims it), against a
// steady 35 to 45 ms with 4 KiB pages; over interleaved rounds with idle
// gaps the 4000x3000 RGBA decode's 90th percentile fell by 40 % without the
// advice, and its median by 30 %.
void* AllocatePixels(size_t size) { return std::malloc(size); }

const char kTruncated[] = "read past the end of the PNG buffer";
const char kNotEnoughData[] = "Not enough image data";
const char kBadFilter[] = "bad adaptive filter value";
// libpng reads IDAT data into zlib in pieces of PNG_IDAT_READ_SIZE bytes and
// checks for the stream's end into a buffer of PNG_INFLATE_BUF_SIZE.
constexpr uint32_t kIdatReadSize = 8192;
constexpr uint32_t kInflateBufSize = 1024;

// Adam7: pass origins and steps.
constexpr auto& kStartX = kAdam7StartX;
constexpr auto& kStartY = kAdam7StartY;
constexpr auto& kStepX = kAdam7StepX;
constexpr auto& kStepY = kAdam7StepY;

struct Pass {
  uint32_t width;
  uint32_t height;
  uint64_t rowBytes;
};

uint64_t RowBytesFor(uint64_t width, unsigned pixelBits) { return (width * pixelBits + 7) / 8; }

// The filtered rows of the image, or of each Adam7 pass (7 entries; empty
// passes have no rows and no filter bytes).
unsigned PassesOf(const Header& h, Pass* passes) {
  unsigned bits = unsigned{h.bitDepth} * h.channels;
  if (h.interlace == 0) {
    passes[0] = {h.width, h.height, h.rowBytes};
    return 1;
  }
  for (unsigned p = 0; p < 7; p++) {
    uint32_t w = Adam7Extent(h.width, kStartX[p], kStepX[p]);
    uint32_t r = Adam7Extent(h.height, kStartY[p], kStepY[p]);
    if (w == 0 || r == 0) w = r = 0;
    passes[p] = {w, r, RowBytesFor(w, bits)};
  }
  return 7;
}

uint64_t FilteredSize(const Pass* passes, unsigned count) {
  uint64_t total = 0;
  for (unsigned p = 0; p < count; p++) {
    if (passes[p].height != 0) total += uint64_t{passes[p].height} * (passes[p].rowBytes + 1);
  }
  return total;
}

// libpng's IDAT reader (png_read_IDAT_data and png_read_finish_IDAT) over
// zlib, fed exactly as libpng feeds it, for every file the libdeflate path
// does not take.
class IdatStream {
 public:
  IdatStream(const ImageData& data, uint32_t firstLength, Report* report)
      : bytes_(data.bytes),
        length_(data.length),
        report_(report),
        pieces_(data.pieces),
        count_(data.count) {
    chunkType_ = data.firstIdat + 4;
    position_ = data.firstIdat + 8;
    idatSize_ = firstLength;
    if (pieces_ != nullptr) NextPiece();
  }
  ~IdatStream() {
    if (initialised_) inflateEnd(&z_);
  }

  // Fills `filtered` with the rows of `passes`, one row per call as libpng
  // reads them: zlib's reach back into earlier output depends on where its
  // calls begin, so a stream whose distances outrun its window fails here
  // exactly where it fails in libpng. Each row's filter byte is checked as
  // it arrives, as libpng does. False on a libpng error.
  bool ReadRows(uint8_t* filtered, const Pass* passes, unsigned count) {
    if (!Start()) return false;
    uint8_t* at = filtered;
    for (unsigned p = 0; p < count; p++) {
      for (uint32_t y = 0; y < passes[p].height; y++) {
        if (!ReadRow(at, passes[p].rowBytes)) return false;
        at += passes[p].rowBytes + 1;
      }
    }
    return true;
  }

  // The same a row at a time: Start, then ReadRow for each row in turn.
  bool Start() {
    if (inflateInit2(&z_, 0) != Z_OK) {
      return report_->Fail(Failure::kMemory, "insufficient memory");
    }
    initialised_ = true;
    return true;
  }

  // The next filtered row, its filter byte and `rowBytes` bytes, into `row`.
  bool ReadRow(uint8_t* row, uint64_t rowBytes) {
    if (!Read(row, rowBytes + 1)) return false;
    if (row[0] > 4) return report_->Fail(Failure::kCorrupt, kBadFilter);
    return true;
  }

  // png_read_finish_IDAT.
  bool Finish() {
    if (!ended_) {
      if (!Read(nullptr, 0)) return false;
      ended_ = true;
    }
    return CrcFinish(idatSize_);
  }

 private:
  std::string Label(const char* message) const {
    return (pieces_ != nullptr ? std::string("IDAT") : ChunkLabel(bytes_ + chunkType_)) + ": " +
           message;
  }

  // A frame's next piece, read as the chunk it stands for: bytes_ and
  // length_ are the piece then.
  void NextPiece() {
    bytes_ = pieces_[next_].data;
    length_ = pieces_[next_].length;
    idatSize_ = pieces_[next_++].length;
    position_ = 0;
  }

  // Skips `skip` bytes of the current chunk, then checks its CRC.
  bool CrcFinish(uint32_t skip) {
    if (pieces_ != nullptr) {  // whole, its CRC checked
      position_ += skip;
      return true;
    }
    if (length_ - position_ < uint64_t{skip} + 4) {
      return report_->Fail(Failure::kCorrupt, kTruncated);
    }
    position_ += skip;
    size_t dataLength = position_ - chunkType_ - 4;
    uint32_t crc = libdeflate_crc32(0, bytes_ + chunkType_, dataLength + 4);
    uint32_t stored = Be32(bytes_ + position_);
    position_ += 4;
    if (crc != stored) return report_->Fail(Failure::kCorrupt, Label("CRC error"));
    return true;
  }

  bool NextChunk() {
    if (!CrcFinish(0)) return false;
    if (pieces_ != nullptr) {
      // After a frame's last piece its still image has IEND.
      if (next_ == count_) return report_->Fail(Failure::kCorrupt, kNotEnoughData);
      NextPiece();
      return true;
    }
    ChunkView next;
    switch (ReadChunkHead(bytes_, length_, position_, &next)) {
      case ChunkHead::kNoHeader:
        return report_->Fail(Failure::kCorrupt, kTruncated);
      case ChunkHead::kBadLength:
        return report_->Fail(Failure::kCorrupt, "PNG unsigned integer out of range");
      case ChunkHead::kRead:
        break;
    }
    chunkType_ = position_ + 4;
    if (!ValidChunkType(next.type)) {
      return report_->Fail(Failure::kCorrupt, Label("invalid chunk type"));
    }
    position_ += 8;
    idatSize_ = next.length;
    if (next.name != kIdat) return report_->Fail(Failure::kCorrupt, kNotEnoughData);
    return true;
  }

  int Inflate() {
    if (start_ && z_.avail_in > 0) {
      if ((*z_.next_in >> 4) > 7) {
        z_.msg = const_cast<char*>("invalid window size (libpng)");
        return Z_DATA_ERROR;
      }
      start_ = false;
    }
    return inflate(&z_, Z_NO_FLUSH);
  }

  static const char* ZlibMessage(const z_stream& z, int ret) {
    if (z.msg != nullptr) return z.msg;
    switch (ret) {
      case Z_DATA_ERROR:
        return "damaged LZ stream";
      case Z_MEM_ERROR:
        return "insufficient memory";
      case Z_BUF_ERROR:
        return "truncated";
      case Z_NEED_DICT:
        return "missing LZ dictionary";
      default:
        return "unexpected zlib return code";
    }
  }

  // png_read_IDAT_data: `output` nullptr is the check after the last row.
  bool Read(uint8_t* output, uint64_t availOut) {
    uint8_t scratch[kInflateBufSize];
    z_.next_out = output;
    z_.avail_out = 0;
    if (output == nullptr) availOut = 0;
    do {
      if (z_.avail_in == 0) {
        while (idatSize_ == 0) {
          if (!NextChunk()) return false;
        }
        uint32_t piece = idatSize_ < kIdatReadSize ? idatSize_ : kIdatReadSize;
        if (length_ - position_ < piece) return report_->Fail(Failure::kCorrupt, kTruncated);
        z_.next_in = const_cast<Bytef*>(bytes_ + position_);
        z_.avail_in = piece;
        position_ += piece;
        idatSize_ -= piece;
      }
      if (output != nullptr) {
        uint64_t out = availOut < 0xFFFFFFFFu ? availOut : 0xFFFFFFFFu;
        availOut -= out;
        z_.avail_out = static_cast<uInt>(out);
      } else {
        z_.next_out = scratch;
        z_.avail_out = sizeof scratch;
      }
      int ret = Inflate();
      if (output != nullptr) {
        availOut += z_.avail_out;
      } else {
        availOut += sizeof scratch - z_.avail_out;
      }
      z_.avail_out = 0;
      if (ret == Z_STREAM_END) {
        ended_ = true;
        if (z_.avail_in > 0 || idatSize_ > 0) report_->Warn(Label("Extra compressed data"));
        break;
      }
      if (ret != Z_OK) {
        const char* message = ZlibMessage(z_, ret);
        if (output != nullptr) return report_->Fail(Failure::kCorrupt, Label(message));
        report_->Warn(Label(message));
        return true;
      }
    } while (availOut > 0);
    if (availOut > 0) {
      if (output != nullptr) return report_->Fail(Failure::kCorrupt, kNotEnoughData);
      report_->Warn(Label("Too much image data"));
    }
    return true;
  }

  const uint8_t* bytes_;
  size_t length_;
  Report* report_;
  const DataPiece* pieces_;  // a frame's, or nullptr: the file's IDATs
  uint32_t count_;
  uint32_t next_ = 0;
  size_t chunkType_;   // offset of the current chunk's type
  size_t position_;    // next unread byte
  uint32_t idatSize_;  // data of the current chunk not yet read
  z_stream z_{};
  bool initialised_ = false;
  bool start_ = true;
  bool ended_ = false;
};

// The consecutive IDATs from the first, when every one is whole with a good
// CRC: their data, gathered when there is more than one. Anything else
// leaves `ok` false and the zlib path decides.
struct Gathered {
  bool ok = false;
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint8_t* owned = nullptr;
};

Gathered GatherIdats(const ImageData& source) {
  Gathered g;
  size_t total = 0;
  unsigned count = 0;
  const uint8_t* single = nullptr;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  DataChunks chunks(source);
  while (chunks.Next(&data, &size)) {
    if (size > 0) {
      count++;
      single = data;
    }
    total += size;
  }
  if (chunks.damaged() || count == 0) return g;
  if (count == 1) {
    g.data = single;
    g.size = total;
    g.ok = true;
    return g;
  }
  g.owned = static_cast<uint8_t*>(std::malloc(total));
  if (g.owned == nullptr) return g;
  size_t at = 0;
  DataChunks again(source);
  while (again.Next(&data, &size)) {
    if (size > 0) std::memcpy(g.owned + at, data, size);
    at += size;
  }
  g.data = g.owned;
  g.size = total;
  g.ok = true;
  return g;
}

// This thread's decompressor, made on first use and freed when the thread
// ends (nullptr when there is no memory for it). libdeflate keeps nothing of
// one call for the next but the static Huffman tables, which are the same
// for every stream. A decompressor is some 12 KiB that libdeflate clears
// when it makes one, more than the malloc allocator keeps at hand: made per
// decode, it took a 32 x 32 tile's decode through malloc's slow paths.
libdeflate_decompressor* ThreadDecompressor() {
  return ThreadCache<libdeflate_decompressor, libdeflate_alloc_decompressor,
                     libdeflate_free_decompressor>::Get();
}

// Inflates the image data into `filtered` (exactly `size` bytes) with
// libdeflate, for the usual file; false leaves the file to IdatStream.
bool InflateAtOnce(const ImageData& source, uint8_t* filtered, uint64_t size) {
  Gathered g = GatherIdats(source);
  bool done = false;
  // A zlib header that asks for a window below 32 KiB makes zlib refuse
  // distances beyond it; libdeflate would accept them. Where the whole
  // image data fits in the window no distance can reach past it, so the two
  // agree: encoders size the window to small images (a 32 x 32 tile asks for
  // 8 KiB or less), and those are the decodes where zlib's set-up costs most.
  const unsigned windowBits = g.ok && g.size >= 2 ? (g.data[0] >> 4) + 8u : 0;
  const bool fits = windowBits == 15 ||
                    (windowBits >= 8 && windowBits < 15 && size <= (uint64_t{1} << windowBits));
  // ISA-L where the build has it: faster on small images, and exact where
  // libdeflate is not; a stream it refuses is left to the zlib path
  // (whole_inflate.h).
  WholeInflate whole = WholeInflate::kNotTaken;
  if (fits) {
    whole = InflateWhole(g.data, g.size, filtered, static_cast<size_t>(size));
    done = whole == WholeInflate::kDone;
  }
  if (fits && whole == WholeInflate::kNotTaken) {
    libdeflate_decompressor* d = ThreadDecompressor();
    size_t in = 0;
    size_t out = 0;
    done = d != nullptr &&
           libdeflate_zlib_decompress_ex(d, g.data, g.size, filtered, static_cast<size_t>(size),
                                         &in, &out) == LIBDEFLATE_SUCCESS &&
           out == size && in == g.size;
  }
  std::free(g.owned);
  return done;
}

// Unfilters the rows of a non-interlaced image from `block` into `dest` (see
// RowRebuilder).
bool UnfilterRows(const uint8_t* block, uint8_t* dest, const Header& h, unsigned bpp,
                  const uint8_t* zero, Report* report) {
  RowRebuilder rows(block, dest, static_cast<size_t>(h.rowBytes), h.height, bpp, zero);
  if (!rows.RebuildTo(h.height)) return report->Fail(Failure::kCorrupt, kBadFilter);
  return true;
}

// The padding bits of a row's last byte take part in the next row's filter
// (carries run from them into the pixels' bits), so they are cleared only
// once every row is rebuilt.
void ClearPadding(uint8_t* dest, const Header& h) {
  const size_t rowBytes = static_cast<size_t>(h.rowBytes);
  unsigned used = static_cast<unsigned>((uint64_t{h.width} * h.bitDepth * h.channels) % 8);
  if (used != 0) {
    uint8_t padMask = static_cast<uint8_t>(0xFF << (8 - used));
    for (uint32_t y = 0; y < h.height; y++) dest[size_t{y} * rowBytes + rowBytes - 1] &= padMask;
  }
}

// One rebuilt pass row into its pixels of the merged image: whole pixels of
// kBpp bytes, copied with a fixed size.
template <unsigned kBpp>
void SpreadPixels(const uint8_t* source, uint32_t width, unsigned startX, unsigned stepX,
                  uint8_t* row) {
  if (stepX == 1) {
    std::memcpy(row, source, size_t{width} * kBpp);
    return;
  }
  uint8_t* at = row + size_t{startX} * kBpp;
  const size_t step = size_t{stepX} * kBpp;
  for (uint32_t x = 0; x < width; x++, at += step, source += kBpp) std::memcpy(at, source, kBpp);
}

// The same for pixels below 8 bits, into a row cleared beforehand (by
// SpreadRow).
void SpreadBits(const uint8_t* source, uint32_t width, unsigned startX, unsigned stepX,
                unsigned bits, uint8_t* row) {
  unsigned mask = (1u << bits) - 1;
  for (uint32_t x = 0; x < width; x++) {
    uint64_t sourceBit = uint64_t{x} * bits;
    unsigned value = (source[sourceBit >> 3] >> (8 - bits - (sourceBit & 7))) & mask;
    uint64_t destBit = (uint64_t{startX} + uint64_t{x} * stepX) * bits;
    row[destBit >> 3] |= static_cast<uint8_t>(value << (8 - bits - (destBit & 7)));
  }
}

// Pass p's row y, rebuilt, into its pixels of the merged image. Pixels below
// 8 bits are merged into bytes by OR, into rows cleared here by the first
// pass to reach them (passes 1, 3, 5 and 7, which start at the left edge and
// so are never empty where they have rows), so that no page of the image is
// touched before its first row arrives. Whole pixels cover every byte.
void SpreadRow(const uint8_t* source, const Pass& pass, unsigned p, uint32_t y, const Header& h,
               uint8_t* image) {
  uint8_t* row = image + (uint64_t{kStartY[p]} + uint64_t{y} * kStepY[p]) * h.rowBytes;
  const unsigned x0 = kStartX[p];
  const unsigned dx = kStepX[p];
  const unsigned bits = unsigned{h.bitDepth} * h.channels;
  if (bits < 8 && p % 2 == 0) std::memset(row, 0, static_cast<size_t>(h.rowBytes));
  switch (bits) {
    case 8:
      return SpreadPixels<1>(source, pass.width, x0, dx, row);
    case 16:
      return SpreadPixels<2>(source, pass.width, x0, dx, row);
    case 24:
      return SpreadPixels<3>(source, pass.width, x0, dx, row);
    case 32:
      return SpreadPixels<4>(source, pass.width, x0, dx, row);
    case 48:
      return SpreadPixels<6>(source, pass.width, x0, dx, row);
    case 64:
      return SpreadPixels<8>(source, pass.width, x0, dx, row);
    default:
      return SpreadBits(source, pass.width, x0, dx, bits, row);
  }
}

// libpng's 16-to-8 rounding (png_do_scale_16_to_8).
inline uint8_t Scale16(unsigned high, unsigned low) {
  int tmp = static_cast<int>(high);
  tmp += ((static_cast<int>(low) - tmp + 128) * 65535) >> 24;
  return static_cast<uint8_t>(tmp);
}

// One raw row into RGBA of 8 (`wide` false) or 16 bits, as libpng's
// transforms make it.
struct RgbaConverter {
  const Header* h;
  bool wide;
  bool transparency;  // tRNS applies to a grey or RGB image
  Color16 trns;
  uint8_t lut[256][4];  // palette images: index to RGBA

  void Init(const Header& header, const Chunks& chunks, bool applies, bool wideOut) {
    h = &header;
    wide = wideOut;
    transparency = applies && chunks.transparentColor.has_value();
    if (transparency) trns = *chunks.transparentColor;
    std::memset(lut, 0, sizeof lut);
    if (header.colorType == 3) {
      size_t entries = chunks.palette ? chunks.palette->size() / 3 : 0;
      size_t alphas = chunks.paletteAlphas ? chunks.paletteAlphas->size() : 0;
      for (unsigned i = 0; i < 256; i++) {
        if (i < entries) {
          lut[i][0] = (*chunks.palette)[3 * i];
          lut[i][1] = (*chunks.palette)[3 * i + 1];
          lut[i][2] = (*chunks.palette)[3 * i + 2];
        }
        lut[i][3] = i < alphas ? (*chunks.paletteAlphas)[i] : 255;
      }
    }
  }

  // Writes one 8-bit-domain pixel.
  inline void Put8(uint8_t* out, unsigned r, unsigned g, unsigned b, unsigned a) const {
    if (wide) {
      out[0] = out[1] = static_cast<uint8_t>(r);
      out[2] = out[3] = static_cast<uint8_t>(g);
      out[4] = out[5] = static_cast<uint8_t>(b);
      out[6] = out[7] = static_cast<uint8_t>(a);
    } else {
      out[0] = static_cast<uint8_t>(r);
      out[1] = static_cast<uint8_t>(g);
      out[2] = static_cast<uint8_t>(b);
      out[3] = static_cast<uint8_t>(a);
    }
  }

  // Writes one 16-bit-domain pixel from big-endian sample pointers.
  inline void Put16(uint8_t* out, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                    unsigned aHigh, unsigned aLow) const {
    if (wide) {
      out[0] = r[0];
      out[1] = r[1];
      out[2] = g[0];
      out[3] = g[1];
      out[4] = b[0];
      out[5] = b[1];
      out[6] = static_cast<uint8_t>(aHigh);
      out[7] = static_cast<uint8_t>(aLow);
    } else {
      out[0] = Scale16(r[0], r[1]);
      out[1] = Scale16(g[0], g[1]);
      out[2] = Scale16(b[0], b[1]);
      out[3] = Scale16(aHigh, aLow);
    }
  }

  // `width` pixels: the image's, or an Adam7 pass's.
  void Row(const uint8_t* in, uint8_t* out, uint32_t width) const {
    const unsigned step = wide ? 8 : 4;
    const unsigned depth = h->bitDepth;
    switch (h->colorType) {
      case 3: {
        for (uint32_t x = 0; x < width; x++, out += step) {
          unsigned index;
          if (depth == 8) {
            index = in[x];
          } else {
            uint64_t bit = uint64_t{x} * depth;
            index = (in[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
          }
          const uint8_t* c = lut[index];
          Put8(out, c[0], c[1], c[2], c[3]);
        }
        break;
      }
      case 0: {
        if (depth == 16) {
          for (uint32_t x = 0; x < width; x++, out += step) {
            const uint8_t* s = in + 2 * x;
            unsigned a = transparency && Be16(s) == trns.gray ? 0 : 255;
            Put16(out, s, s, s, a, a);
          }
        } else {
          unsigned key = 0x100;  // no sample matches
          static const unsigned kScale[9] = {0, 0xFF, 0x55, 0, 0x11, 0, 0, 0, 1};
          if (transparency) key = (trns.gray & ((1u << depth) - 1)) * kScale[depth];
          for (uint32_t x = 0; x < width; x++, out += step) {
            unsigned v;
            if (depth == 8) {
              v = in[x];
            } else {
              uint64_t bit = uint64_t{x} * depth;
              v = ((in[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1)) * kScale[depth];
            }
            Put8(out, v, v, v, v == key ? 0 : 255);
          }
        }
        break;
      }
      case 2: {
        if (depth == 16) {
          for (uint32_t x = 0; x < width; x++, out += step) {
            const uint8_t* s = in + 6 * x;
            unsigned a = transparency && Be16(s) == trns.red && Be16(s + 2) == trns.green &&
                                 Be16(s + 4) == trns.blue
                             ? 0
                             : 255;
            Put16(out, s, s + 2, s + 4, a, a);
          }
        } else {
          const unsigned kr = trns.red & 0xFF, kg = trns.green & 0xFF, kb = trns.blue & 0xFF;
          for (uint32_t x = 0; x < width; x++, out += step) {
            const uint8_t* s = in + 3 * x;
            unsigned a = transparency && s[0] == kr && s[1] == kg && s[2] == kb ? 0 : 255;
            Put8(out, s[0], s[1], s[2], a);
          }
        }
        break;
      }
      case 4: {
        if (depth == 16) {
          for (uint32_t x = 0; x < width; x++, out += step) {
            const uint8_t* s = in + 4 * x;
            Put16(out, s, s, s, s[2], s[3]);
          }
        } else {
          for (uint32_t x = 0; x < width; x++, out += step) {
            const uint8_t* s = in + 2 * x;
            Put8(out, s[0], s[0], s[0], s[1]);
          }
        }
        break;
      }
      default: {  // 6
        if (depth == 16) {
          if (wide) {
            std::memcpy(out, in, size_t{width} * 8);
          } else {
            for (uint32_t x = 0; x < width; x++, out += 4) {
              const uint8_t* s = in + 8 * x;
              out[0] = Scale16(s[0], s[1]);
              out[1] = Scale16(s[2], s[3]);
              out[2] = Scale16(s[4], s[5]);
              out[3] = Scale16(s[6], s[7]);
            }
          }
        } else if (wide) {
          for (uint32_t x = 0; x < width; x++, out += 8) {
            const uint8_t* s = in + 4 * x;
            Put8(out, s[0], s[1], s[2], s[3]);
          }
        } else {
          std::memcpy(out, in, size_t{width} * 4);
        }
        break;
      }
    }
  }
};

// The image data's size (image_data.h): a frame's pieces, or the file's
// IDATs as far as the file holds them.
ImageDataSize Measure(const ImageData& source) {
  if (source.pieces == nullptr)
    return MeasureImageData(source.bytes, source.length, source.firstIdat);
  ImageDataSize size;
  for (uint32_t i = 0; i < source.count; i++) {
    size.bytes += source.pieces[i].length;
    if (source.pieces[i].length != 0) size.chunks++;
  }
  return size;
}

// The filtered rows of the block in stream order: the image's, or those of
// each Adam7 pass that has rows, one pass after another.
class BlockRows : public RowStage {
 public:
  BlockRows(const Pass* passes, unsigned count) {
    size_t start = 0;
    uint32_t first = 0;
    for (unsigned p = 0; p < count; p++) {
      if (passes[p].height == 0) continue;
      const size_t rowSize = static_cast<size_t>(passes[p].rowBytes) + 1;
      parts_[parts_count_++] = Part{p, start, first, passes[p].height, rowSize};
      start += size_t{passes[p].height} * rowSize;
      first += passes[p].height;
    }
    rows_ = first;
  }

  uint32_t rows() const override { return rows_; }

  uint32_t RowsWithin(size_t bytes) const override {
    for (unsigned i = parts_count_; i-- > 0;) {
      const Part& part = parts_[i];
      if (bytes < part.start) continue;
      const size_t whole = (bytes - part.start) / part.rowSize;
      return part.first + (whole < part.rows ? static_cast<uint32_t>(whole) : part.rows);
    }
    return 0;
  }

  size_t RowStart(uint32_t row) const override {
    for (unsigned i = parts_count_; i-- > 0;) {
      const Part& part = parts_[i];
      if (row >= part.first) return part.start + size_t{row - part.first} * part.rowSize;
    }
    return 0;
  }

 protected:
  struct Part {
    unsigned pass;
    size_t start;    // block offset of its first row
    uint32_t first;  // the index of its first row among all
    uint32_t rows;
    size_t rowSize;  // filter byte included
  };
  Part parts_[7];
  unsigned parts_count_ = 0;
  uint32_t rows_ = 0;
};

// Rows are handed on (converted) a few at a time, while they are in cache.
constexpr size_t kConvertBytes = size_t{64} << 10;

// A non-interlaced image's rows rebuilt as RowRebuilder does, from `block`
// into `dest`, and with a converter each then converted into `rgba`.
class ImageRows final : public BlockRows {
 public:
  ImageRows(const Pass* passes, const uint8_t* block, uint8_t* dest, unsigned bpp,
            const uint8_t* zero, const RgbaConverter* converter, uint8_t* rgba, size_t rgbaRowBytes)
      : BlockRows(passes, 1),
        rebuilder_(block, dest, static_cast<size_t>(passes[0].rowBytes), passes[0].height, bpp,
                   zero),
        dest_(dest),
        rowBytes_(static_cast<size_t>(passes[0].rowBytes)),
        width_(passes[0].width),
        converter_(converter),
        rgba_(rgba),
        rgbaRowBytes_(rgbaRowBytes) {
    const size_t step = kConvertBytes / (rowBytes_ + 1);
    step_ = step < 2 ? 2 : static_cast<uint32_t>(step & ~size_t{1});
  }

  bool RebuildTo(uint32_t end) override {
    if (converter_ == nullptr) return rebuilder_.RebuildTo(end);
    while (rebuilder_.rebuilt() < end) {
      const uint32_t from = rebuilder_.rebuilt();
      const bool ok = rebuilder_.RebuildTo(end - from > step_ ? from + step_ : end);
      for (uint32_t y = from; y < rebuilder_.rebuilt(); y++) {
        converter_->Row(dest_ + size_t{y} * rowBytes_, rgba_ + size_t{y} * rgbaRowBytes_, width_);
      }
      if (!ok) return false;
    }
    return true;
  }

  uint32_t rebuilt() const override { return rebuilder_.rebuilt(); }

 private:
  RowRebuilder rebuilder_;
  uint8_t* const dest_;
  const size_t rowBytes_;
  const uint32_t width_;
  const RgbaConverter* const converter_;
  uint8_t* const rgba_;
  const size_t rgbaRowBytes_;
  uint32_t step_;
};

// The Adam7 passes' rows rebuilt in place in `block`, each then spread into
// `image` (the merged image, as stored), or with a converter converted and
// spread into `image` (RGBA rows `imageRowBytes` apart) while it is still in
// cache. `zero` holds the longest pass row's bytes of zeros, the row above
// each pass's first.
class InterlacedRows final : public BlockRows {
 public:
  InterlacedRows(const Pass* passes, const Header& h, uint8_t* block, unsigned bpp,
                 const uint8_t* zero, const RgbaConverter* converter, uint8_t* image,
                 size_t imageRowBytes)
      : BlockRows(passes, 7),
        passes_(passes),
        h_(h),
        block_(block),
        bpp_(bpp),
        zero_(zero),
        previous_(zero),
        converter_(converter),
        image_(image),
        imageRowBytes_(imageRowBytes) {
    if (converter != nullptr) converted_.reset(new (std::nothrow) uint8_t[imageRowBytes]);
  }

  bool RebuildTo(uint32_t end) override {
    if (converter_ != nullptr && converted_ == nullptr) return false;
    if (end > rows_) end = rows_;
    while (next_ < end) {
      const Part& part = parts_[part_];
      const Pass& pass = passes_[part.pass];
      const size_t rowBytes = part.rowSize - 1;
      const uint32_t stop =
          (end < part.first + part.rows ? end : part.first + part.rows) - part.first;
      uint32_t y = next_ - part.first;
      uint8_t* at = block_ + part.start + size_t{y} * part.rowSize;
      while (y < stop) {
        uint8_t* source = at + 1;
        uint8_t* next = source + rowBytes + 1;
        const PairKernel pair = y + 1 < stop && at[0] == next[-1] ? PairFor(at[0], bpp_) : nullptr;
        if (pair != nullptr) {
          pair(source, source, next, next, previous_, rowBytes);
          Spread(source, pass, part.pass, y);
          Spread(next, pass, part.pass, y + 1);
          previous_ = next;
          at += 2 * part.rowSize;
          y += 2;
          continue;
        }
        if (!UnfilterRow(at[0], bpp_, source, source, previous_, rowBytes)) {
          next_ = part.first + y;
          return false;
        }
        Spread(source, pass, part.pass, y);
        previous_ = source;
        at += part.rowSize;
        y++;
      }
      next_ = part.first + y;
      if (y == part.rows) {
        part_++;
        previous_ = zero_;
      }
    }
    return true;
  }

  uint32_t rebuilt() const override { return next_; }

 private:
  void Spread(const uint8_t* source, const Pass& pass, unsigned p, uint32_t y) {
    if (converter_ == nullptr) return SpreadRow(source, pass, p, y, h_, image_);
    converter_->Row(source, converted_.get(), pass.width);
    uint8_t* target = image_ + (uint64_t{kStartY[p]} + uint64_t{y} * kStepY[p]) * imageRowBytes_;
    if (converter_->wide) {
      SpreadPixels<8>(converted_.get(), pass.width, kStartX[p], kStepX[p], target);
    } else {
      SpreadPixels<4>(converted_.get(), pass.width, kStartX[p], kStepX[p], target);
    }
  }

  const Pass* const passes_;
  const Header& h_;
  uint8_t* const block_;
  const unsigned bpp_;
  const uint8_t* const zero_;
  const uint8_t* previous_;
  const RgbaConverter* const converter_;
  uint8_t* const image_;
  const size_t imageRowBytes_;
  std::unique_ptr<uint8_t[]> converted_;
  unsigned part_ = 0;
  uint32_t next_ = 0;
};

// Unfilters the seven Adam7 passes in place and spreads each row into
// `image` as soon as it is rebuilt (InterlacedRows, no converter).
bool UnfilterMerge(uint8_t* filtered, const Pass* passes, const Header& h, unsigned bpp,
                   const uint8_t* zero, uint8_t* image, Report* report) {
  InterlacedRows rows(passes, h, filtered, bpp, zero, nullptr, image,
                      static_cast<size_t>(h.rowBytes));
  if (!rows.RebuildTo(rows.rows())) return report->Fail(Failure::kCorrupt, kBadFilter);
  return true;
}

// The rows one at a time, for a decode that would hold more than
// Options::workingBytes at once: each filtered row is inflated by zlib (as
// libpng feeds it) into a row of its own, rebuilt on the row above and put
// straight into `image`, `outRowBytes` a row: copied, or converted by `converter`
// when there is one, and spread over the image when the file is Adam7. It
// holds three rows and a converted pass row. With `image` nullptr the rows
// are only read and their filter bytes checked: libpng's verdict on a file
// whose image data cannot fill the image, with no block for the pixels.
bool DecodeByRows(const ImageData& source, const WalkResult& walk, const Pass* passes,
                  unsigned count, unsigned bpp, const RgbaConverter* converter, size_t outRowBytes,
                  uint8_t* image, Report* report) {
  const Header& h = walk.header;
  uint64_t longest = 0;
  for (unsigned p = 0; p < count; p++) {
    if (passes[p].rowBytes > longest) longest = passes[p].rowBytes;
  }
  const size_t rowSize = static_cast<size_t>(longest) + 1;
  const bool spreadConverted = converter != nullptr && h.interlace != 0;
  // The current and the previous row, each with its filter byte, zeros for
  // the row above each pass's first, and a pass row in RGBA.
  uint8_t* block =
      static_cast<uint8_t*>(std::calloc(3 * rowSize + (spreadConverted ? outRowBytes : 0), 1));
  if (block == nullptr) return report->Fail(Failure::kMemory, kEnginePixelsOutOfMemory);
  uint8_t* current = block;
  uint8_t* previous = block + rowSize;
  const uint8_t* zero = block + 2 * rowSize;
  uint8_t* converted = block + 3 * rowSize;
  const unsigned used = static_cast<unsigned>((uint64_t{h.width} * h.bitDepth * h.channels) % 8);
  const uint8_t padMask = static_cast<uint8_t>(used == 0 ? 0xFF : 0xFF << (8 - used));
  IdatStream stream(source, walk.firstIdatLength, report);
  bool ok = stream.Start();
  for (unsigned p = 0; ok && p < count; p++) {
    const Pass& pass = passes[p];
    const size_t rowBytes = static_cast<size_t>(pass.rowBytes);
    const uint8_t* above = zero;
    for (uint32_t y = 0; ok && y < pass.height; y++) {
      ok = stream.ReadRow(current, pass.rowBytes);
      if (!ok || image == nullptr) continue;
      uint8_t* row = current + 1;
      UnfilterRow(current[0], bpp, row, row, above, rowBytes);  // the filter byte is checked
      if (h.interlace == 0) {
        uint8_t* target = image + size_t{y} * outRowBytes;
        if (converter != nullptr) {
          converter->Row(row, target, h.width);
        } else {
          // The padding bits stay in `row`, which the next row's filter reads.
          std::memcpy(target, row, rowBytes);
          target[rowBytes - 1] &= padMask;
        }
      } else if (converter == nullptr) {
        SpreadRow(row, pass, p, y, h, image);
      } else {
        converter->Row(row, converted, pass.width);
        uint8_t* target = image + (uint64_t{kStartY[p]} + uint64_t{y} * kStepY[p]) * outRowBytes;
        if (converter->wide) {
          SpreadPixels<8>(converted, pass.width, kStartX[p], kStepX[p], target);
        } else {
          SpreadPixels<4>(converted, pass.width, kStartX[p], kStepX[p], target);
        }
      }
      above = row;
      std::swap(current, previous);
    }
  }
  ok = ok && stream.Finish();
  std::free(block);
  return ok;
}

// The image of `walk` (its chunks moved into `out`), its data in `source`.
bool DecodeImage(WalkResult& walk, bool walked, const ImageData& source, const Options& options,
                 Decoded* out) {
  Report& report = out->report;
  out->file = walk.header;
  out->chunks = std::move(walk.chunks);
  out->text = std::move(walk.text);
  out->textBytes = walk.textBytes;
  if (!walked) return false;

  const Header& h = out->file;
  out->width = h.width;
  out->height = h.height;
  if (options.format == Format::kRaw || options.headerOnly) {
    out->bitDepth = h.bitDepth;
    out->colorType = h.colorType;
    out->channels = h.channels;
    out->rowBytes = static_cast<size_t>(h.rowBytes);
  } else {
    bool wide = options.format == Format::kRgba16;
    out->bitDepth = wide ? 16 : 8;
    out->colorType = 6;
    out->channels = 4;
    out->rowBytes = size_t{h.width} * (wide ? 8 : 4);
  }
  if (options.headerOnly) return true;
  uint64_t total = uint64_t{out->rowBytes} * h.height;
  if (total > kMaxPixelBytes) return report.Fail(Failure::kTooLarge, kEnginePixelsTooLarge);
  uint8_t* const target = options.target;
  if (target != nullptr && total > options.targetSize) {
    return report.Fail(Failure::kTooLarge, kEngineTargetTooSmall);
  }

  Pass passes[7];
  unsigned count = PassesOf(h, passes);
  uint64_t filteredSize = FilteredSize(passes, count);
  unsigned bpp = (unsigned{h.bitDepth} * h.channels + 7) / 8;
  // RGBA files of the format's own depth need no conversion at all.
  const bool identity =
      options.format == Format::kRaw || (h.colorType == 6 && h.bitDepth == out->bitDepth);
  // The image data is inflated into `filtered`. Non-interlaced rows are then
  // rebuilt in the same block, closed up over their filter bytes, which is
  // handed out when no conversion follows; Adam7 passes are rebuilt in place
  // and spread into a block of their own. With a target, the rows or passes
  // are rebuilt into it, or the conversion writes there; the filtered rows
  // are scratch then.
  const bool handedOut = h.interlace == 0 && identity && target == nullptr;

  const ImageDataSize data = Measure(source);
  if (!CanInflateTo(data.bytes, filteredSize)) {
    // Never true past here (image_data.h); a decode as usual follows if it is.
    if (!DecodeByRows(source, walk, passes, count, bpp, nullptr, 0, nullptr, &report)) {
      return false;
    }
    report = Report();
  }
  // A file written in indexed strips may decode them on several threads;
  // the serial decode below decides whenever that does not hold.
  const uint8_t* const bytes = source.bytes;
  const size_t length = source.length;
  if (source.pieces == nullptr && h.interlace == 0 && filteredSize >= kParallelLeastBytes &&
      options.threads > 1 && HasStripIndex(bytes, length, walk)) {
    uint8_t* image = target != nullptr
                         ? target
                         : static_cast<uint8_t*>(AllocatePixels(static_cast<size_t>(total)));
    // The RGBA formats converted row by row as each strip is rebuilt.
    std::unique_ptr<RgbaConverter> converter(identity ? nullptr : new (std::nothrow) RgbaConverter);
    RowConversion conversion{
        [](const void* context, const uint8_t* row, uint8_t* rgba, uint32_t width) {
          static_cast<const RgbaConverter*>(context)->Row(row, rgba, width);
        },
        converter.get(), out->rowBytes};
    if (converter != nullptr) {
      converter->Init(h, out->chunks, walk.transparencyApplies, options.format == Format::kRgba16);
    }
    if (image != nullptr && (identity || converter != nullptr) &&
        DecodeStrips(bytes, length, walk, options.threads, options.workingBytes, image,
                     identity ? nullptr : &conversion)) {
      out->pixels = image;
      out->size = static_cast<size_t>(total);
      return true;
    }
    if (image != target) std::free(image);
  }
  // A decode into the caller's memory makes no block for its result, and
  // its scratch may take that block's room.
  const uint64_t working = (handedOut ? 0 : filteredSize) +
                           (h.interlace != 0 && !identity ? h.rowBytes * h.height : 0) +
                           (data.chunks > 1 ? data.bytes : 0);
  const uint64_t allowed = options.workingBytes + (target != nullptr ? total : 0);
  if (working > allowed || options.workingBytes == 0) {
    uint8_t* image = target != nullptr
                         ? target
                         : static_cast<uint8_t*>(AllocatePixels(static_cast<size_t>(total)));
    RgbaConverter* converter = identity ? nullptr : new (std::nothrow) RgbaConverter;
    if (image == nullptr || (!identity && converter == nullptr)) {
      if (image != target) std::free(image);
      delete converter;
      return report.Fail(Failure::kMemory, kEnginePixelsOutOfMemory);
    }
    if (converter != nullptr) {
      converter->Init(h, out->chunks, walk.transparencyApplies, options.format == Format::kRgba16);
    }
    const bool ok =
        DecodeByRows(source, walk, passes, count, bpp, converter, out->rowBytes, image, &report);
    delete converter;
    if (!ok) {
      if (image != target) std::free(image);
      return false;
    }
    out->pixels = image;
    out->size = static_cast<size_t>(total);
    return true;
  }

  const size_t filteredBytes = static_cast<size_t>(filteredSize);
  uint8_t* filtered =
      static_cast<uint8_t*>(handedOut ? AllocatePixels(filteredBytes) : std::malloc(filteredBytes));
  uint8_t* zero = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(h.rowBytes) + 1, 1));
  if (filtered == nullptr || zero == nullptr) {
    std::free(filtered);
    std::free(zero);
    return report.Fail(Failure::kMemory, kEnginePixelsOutOfMemory);
  }
  bool ok = true;
  IdatStream* stream = nullptr;
  // Rows rebuilt into the target where no conversion follows.
  uint8_t* const rowsTo = identity && target != nullptr ? target : filtered;
  // A large image's rows rebuilt while the rest is being inflated, on one
  // of the helpers Options::threads allows; anything that path does not
  // take, it leaves to the decode below, from the start. Not palette
  // images: their rows are nearly always unfiltered, so there is nothing to
  // overlap, and ISA-L inflates their streams more slowly than libdeflate
  // (1,920 x 1,080: 2.6 ms against 2.1).
  bool overlapped = false;
  if (h.colorType != 3 && filteredSize >= kOverlapBytes && options.threads > 1) {
    // Adam7 passes and converted rows end in the result's block, made first.
    const bool apart = h.interlace != 0 || !identity;
    uint8_t* result = !apart              ? rowsTo
                      : target != nullptr ? target
                                          : static_cast<uint8_t*>(AllocatePixels(total));
    RgbaConverter* converter = identity ? nullptr : new (std::nothrow) RgbaConverter;
    if (result != nullptr && (identity || converter != nullptr)) {
      if (converter != nullptr) {
        converter->Init(h, out->chunks, walk.transparencyApplies,
                        options.format == Format::kRgba16);
      }
      if (h.interlace == 0) {
        ImageRows rows(passes, filtered, rowsTo, bpp, zero, converter, result, out->rowBytes);
        overlapped = InflateOverlapped(source, filtered, filteredBytes, &rows, options.threads - 1);
      } else {
        InterlacedRows rows(passes, h, filtered, bpp, zero, converter, result, out->rowBytes);
        overlapped = InflateOverlapped(source, filtered, filteredBytes, &rows, options.threads - 1);
      }
    }
    delete converter;
    out->overlapped = overlapped;
    if (apart && overlapped) {
      std::free(zero);
      std::free(filtered);
      out->pixels = result;
      out->size = static_cast<size_t>(total);
      return true;
    }
    if (apart && result != target) std::free(result);
  }
  if (!overlapped && !InflateAtOnce(source, filtered, filteredSize)) {
    stream = new (std::nothrow) IdatStream(source, walk.firstIdatLength, &report);
    ok = stream != nullptr ? stream->ReadRows(filtered, passes, count)
                           : report.Fail(Failure::kMemory, kEnginePixelsOutOfMemory);
  }
  uint8_t* image = nullptr;
  const size_t rowBytes = static_cast<size_t>(h.rowBytes);
  if (h.interlace == 0) {
    image = filtered;
    filtered = nullptr;
  } else if (ok) {
    const size_t imageSize = static_cast<size_t>(h.rowBytes * h.height);
    image =
        identity && target != nullptr
            ? target
            : static_cast<uint8_t*>(identity ? AllocatePixels(imageSize) : std::malloc(imageSize));
    if (image == nullptr) ok = report.Fail(Failure::kMemory, kEnginePixelsOutOfMemory);
  }
  // libpng checks each row's filter byte as the row arrives, and the end of
  // the stream after the last row.
  if (h.interlace == 0) {
    ok = ok && (overlapped || UnfilterRows(image, rowsTo, h, bpp, zero, &report));
    if (ok) ClearPadding(rowsTo, h);
  } else {
    ok = ok && UnfilterMerge(filtered, passes, h, bpp, zero, image, &report);
  }
  ok = ok && (stream == nullptr || stream->Finish());
  delete stream;
  std::free(zero);
  std::free(filtered);
  if (image == target) image = nullptr;  // never freed here
  if (!ok) {
    std::free(image);
    return false;
  }
  if (identity && target != nullptr) {
    std::free(image);
    out->pixels = target;
    out->size = static_cast<size_t>(total);
    return true;
  }
  // Rows of `image` are now rowBytes apart from offset 0.
  if (identity) {
    if (h.interlace == 0) {
      uint8_t* shrunk = static_cast<uint8_t*>(std::realloc(image, static_cast<size_t>(total)));
      if (shrunk != nullptr) image = shrunk;
    }
    out->pixels = image;
    out->size = static_cast<size_t>(total);
    return true;
  }
  uint8_t* rgba = target != nullptr
                      ? target
                      : static_cast<uint8_t*>(AllocatePixels(static_cast<size_t>(total)));
  if (rgba == nullptr) {
    std::free(image);
    return report.Fail(Failure::kMemory, kEnginePixelsOutOfMemory);
  }
  RgbaConverter* converter = new (std::nothrow) RgbaConverter;
  if (converter == nullptr) {
    std::free(image);
    if (rgba != target) std::free(rgba);
    return report.Fail(Failure::kMemory, kEnginePixelsOutOfMemory);
  }
  converter->Init(h, out->chunks, walk.transparencyApplies, options.format == Format::kRgba16);
  for (uint32_t y = 0; y < h.height; y++) {
    converter->Row(image + size_t{y} * rowBytes, rgba + size_t{y} * out->rowBytes, h.width);
  }
  delete converter;
  std::free(image);
  out->pixels = rgba;
  out->size = static_cast<size_t>(total);
  return true;
}

bool Decode(const uint8_t* bytes, size_t length, const Options& options, Decoded* out) {
  WalkResult walk;
  const bool walked = WalkChunks(bytes, length, options.readText, &walk, &out->report);
  ImageData source;
  source.bytes = bytes;
  source.length = length;
  source.firstIdat = walk.firstIdat;
  return DecodeImage(walk, walked, source, options, out);
}

bool DecodeFrame(const FrameImage& frame, const Options& options, Decoded* out) {
  WalkResult walk;
  const bool walked = WalkFrameChunks(frame, &walk, &out->report);
  ImageData source;
  source.pieces = frame.pieces;
  source.count = frame.count;
  return DecodeImage(walk, walked, source, options, out);
}

// Runs `decode` for FastDecode and FastDecodeFrame: nothing is left on failure.
template <typename Run>
bool Guarded(const Options& options, Decoded* out, Run decode) {
  *out = Decoded{};
  try {
    if (decode()) return true;
  } catch (const std::bad_alloc&) {
    out->report.Fail(Failure::kMemory, kEnginePixelsOutOfMemory);
  }
  if (out->pixels != options.target) std::free(out->pixels);
  out->pixels = nullptr;
  out->size = 0;
  return false;
}

}  // namespace

bool FastDecode(const uint8_t* bytes, size_t length, const Options& options, Decoded* out) {
  return Guarded(options, out, [&] { return Decode(bytes, length, options, out); });
}

bool FastDecodeFrame(const FrameImage& frame, const Options& options, Decoded* out) {
  return Guarded(options, out, [&] { return DecodeFrame(frame, options, out); });
}

void FreeDecoded(Decoded* decoded) {
  std::free(decoded->pixels);
  *decoded = Decoded{};
}

}  // namespace engine
}  // namespace pngmill
