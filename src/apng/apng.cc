#include "apng/apng.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <utility>

#include "decode/chunk_walk.h"
#include "decode/engine/fast_read.h"
#include "decode/image_data.h"
#include "decode/signature.h"

namespace pngmill {

const char kApngNotAnimated[] = "not an animated PNG: no acTL chunk before the image data";
const char kApngBadChunk[] = "a chunk runs past the end of the file or has an invalid length";
const char kApngBadCrc[] = "CRC error in a chunk";
const char kApngNoIhdr[] = "the file does not start with a valid IHDR chunk";
const char kApngBadAcTL[] = "invalid acTL chunk: wrong length, a second acTL, or 0 frames";
const char kApngLateAcTL[] = "acTL chunk after the image data";
const char kApngBadFcTL[] =
    "invalid fcTL chunk: wrong length, before acTL, or a second fcTL before the image data";
const char kApngBadFdAT[] = "invalid fdAT chunk: shorter than 4 bytes, or not after a frame's fcTL";
const char kApngSequence[] = "fcTL and fdAT sequence numbers are not 0, 1, 2, ... in file order";
const char kApngRegion[] = "a frame's region is empty or runs past the canvas";
const char kApngDefaultRegion[] = "the default image's fcTL does not cover the whole canvas";
const char kApngOps[] = "an fcTL has a dispose op above 2 or a blend op above 1";
const char kApngFcTLBetweenIdat[] = "IDAT chunks are not consecutive, or come after a frame";
const char kApngFrameWithoutData[] = "a frame has no fdAT chunk";
const char kApngFrameCount[] = "acTL's number of frames is not the number of frames in the file";
const char kApngNoIdat[] = "no IDAT chunk";
const char kApngBadCanvas[] = "the canvas to resume from does not match the animation";
const char kApngBadResume[] = "the position to resume from does not match the file";
const char kFramesTooLarge[] = "the frames' pixels would exceed 1073741823 bytes";
const char kFramesOutOfMemory[] = "out of memory for the frames";

namespace {

constexpr uint32_t kMaxPngInt = kMaxChunkLength;

void PutBe32(std::vector<uint8_t>* out, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out->insert(out->end(), bytes, bytes + 4);
}

uint32_t Crc(const uint8_t* data, size_t length) {
  uLong crc = crc32(0, Z_NULL, 0);
  while (length > 0) {
    const uInt piece = length > 0x40000000 ? 0x40000000 : static_cast<uInt>(length);
    crc = crc32(crc, data, piece);
    data += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

// Appends a chunk: length, type, data (two parts, either may be empty), CRC.
void AppendChunk(std::vector<uint8_t>* out, const char* type, const uint8_t* head,
                 size_t headLength, const uint8_t* data, size_t length) {
  PutBe32(out, static_cast<uint32_t>(headLength + length));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  if (headLength > 0) out->insert(out->end(), head, head + headLength);
  if (length > 0) out->insert(out->end(), data, data + length);
  PutBe32(out, Crc(out->data() + start, out->size() - start));
}

bool IsType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

uint64_t Channels(uint8_t colorType) {
  switch (colorType) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// The fcTL fields; the sequence number is checked by the caller.
const char* ReadFrameControl(const uint8_t* data, const AnimationScan& scan,
                             FrameControl* control) {
  control->sequence = Be32(data);
  control->width = Be32(data + 4);
  control->height = Be32(data + 8);
  control->x = Be32(data + 12);
  control->y = Be32(data + 16);
  control->delayNumerator = Be16(data + 20);
  control->delayDenominator = Be16(data + 22);
  control->dispose = data[24];
  control->blend = data[25];
  const FrameControl& c = *control;
  if (c.width == 0 || c.height == 0 || c.width > kMaxPngInt || c.height > kMaxPngInt ||
      c.x > kMaxPngInt || c.y > kMaxPngInt || uint64_t{c.x} + c.width > scan.width ||
      uint64_t{c.y} + c.height > scan.height) {
    return kApngRegion;
  }
  if (c.dispose > 2 || c.blend > 1) return kApngOps;
  return nullptr;
}

// The small PNG that holds one frame as a still image.
void BuildFramePng(const uint8_t* bytes, const AnimationScan& scan, const FrameLocation& frame,
                   std::vector<uint8_t>* out) {
  out->clear();
  out->insert(out->end(), kPngSignature, kPngSignature + kPngSignatureSize);
  std::vector<uint8_t> header;
  PutBe32(&header, frame.control.width);
  PutBe32(&header, frame.control.height);
  header.push_back(scan.bitDepth);
  header.push_back(scan.colorType);
  header.push_back(0);
  header.push_back(0);
  header.push_back(scan.interlace);
  AppendChunk(out, "IHDR", header.data(), header.size(), nullptr, 0);
  if (scan.palette.length > 0) {
    AppendChunk(out, "PLTE", nullptr, 0, bytes + scan.palette.offset, scan.palette.length);
  }
  if (scan.hasTransparency) {
    AppendChunk(out, "tRNS", nullptr, 0, bytes + scan.transparency.offset,
                scan.transparency.length);
  }
  for (const ByteRange& range : frame.isDefaultImage ? scan.idat : frame.data) {
    AppendChunk(out, "IDAT", nullptr, 0, bytes + range.offset, range.length);
  }
  AppendChunk(out, "IEND", nullptr, 0, nullptr, 0);
}

// IHDR's fields as the frames need them; false if they are not a valid header.
bool ReadImageHeader(const uint8_t* data, AnimationScan* scan) {
  scan->width = Be32(data);
  scan->height = Be32(data + 4);
  scan->bitDepth = data[8];
  scan->colorType = data[9];
  scan->interlace = data[12];
  return scan->width != 0 && scan->height != 0 && scan->width <= kMaxPngInt &&
         scan->height <= kMaxPngInt && Channels(scan->colorType) != 0;
}

// The data of the chunk at `offset` when one of `type` lies there inside the
// file with an intact CRC; else nullptr.
const uint8_t* ChunkAt(const uint8_t* bytes, size_t length, size_t offset, const char* type,
                       uint32_t* chunkLength) {
  if (offset < kPngSignatureSize) return nullptr;
  ChunkWalker walker(bytes, length, offset);
  ChunkView chunk;
  if (!walker.Next(&chunk) || !IsType(chunk.type, type) || !chunk.CrcOk()) return nullptr;
  *chunkLength = chunk.length;
  return chunk.data;
}

// SipHash-2-4 of `length` bytes under the 128-bit key `k`.
uint64_t SipHash(const uint64_t k[2], const uint8_t* data, size_t length) {
  uint64_t v0 = k[0] ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k[1] ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k[0] ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k[1] ^ 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&]() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const size_t whole = length & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | data[i + j];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
  for (size_t j = 0; j < (length & 7); ++j) last |= uint64_t{data[whole + j]} << (8 * j);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The secret of ResumeCheck, drawn once per process.
const uint64_t* ResumeKey() {
  static const struct Key {
    uint64_t k[2];
    Key() {
      try {
        std::random_device device;
        k[0] = (uint64_t{device()} << 32) ^ device();
        k[1] = (uint64_t{device()} << 32) ^ device();
      } catch (...) {
        // No entropy device: the key still differs from run to run.
        std::seed_seq seed{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)),
                           static_cast<uint32_t>(std::clock())};
        std::mt19937_64 generator(seed);
        k[0] = generator();
        k[1] = generator();
      }
    }
  } key;
  return key.k;
}

// FramesResume::check for `resume`, whose fcTL chunk ends in `fcTLCrc`: 53
// bits, which a JavaScript number holds exactly.
uint64_t ResumeCheck(const FramesResume& resume, uint32_t fcTLCrc) {
  uint8_t message[49];
  size_t at = 0;
  auto put = [&](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) message[at++] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(resume.frame, 4);
  put(resume.sequence, 4);
  put(resume.offset, 8);
  put(resume.acTL, 8);
  put(resume.palette, 8);
  put(resume.transparency, 8);
  put(resume.defaultIsFrame ? 1 : 0, 1);
  put(fcTLCrc, 4);
  put(0x61706e67, 4);
  return SipHash(ResumeKey(), message, at) & ((uint64_t{1} << 53) - 1);
}

// What a resumed walk takes from the chunks before the frames, each read
// again at the offset the whole walk found it at.
const char* ResumeHeader(const uint8_t* bytes, size_t length, const FramesResume& resume,
                         AnimationScan* scan) {
  uint32_t size = 0;
  const uint8_t* header = ChunkAt(bytes, length, kPngSignatureSize, "IHDR", &size);
  if (header == nullptr || size != 13 || !ReadImageHeader(header, scan)) return kApngBadResume;
  const uint8_t* control = ChunkAt(bytes, length, resume.acTL, "acTL", &size);
  if (control == nullptr || size != 8) return kApngBadResume;
  scan->numFrames = Be32(control);
  scan->numPlays = Be32(control + 4);
  if (resume.frame >= scan->numFrames || scan->numFrames > kMaxPngInt ||
      scan->numPlays > kMaxPngInt) {
    return kApngBadResume;
  }
  scan->acTLOffset = resume.acTL;
  if (resume.palette != 0) {
    if (ChunkAt(bytes, length, resume.palette, "PLTE", &size) == nullptr) return kApngBadResume;
    scan->palette = ByteRange{resume.palette + 8, size};
    scan->paletteOffset = resume.palette;
  }
  if (resume.transparency != 0) {
    if (ChunkAt(bytes, length, resume.transparency, "tRNS", &size) == nullptr) {
      return kApngBadResume;
    }
    scan->transparency = ByteRange{resume.transparency + 8, size};
    scan->transparencyOffset = resume.transparency;
    scan->hasTransparency = true;
  }
  const uint8_t* frame = ChunkAt(bytes, length, resume.offset, "fcTL", &size);
  if (frame == nullptr || size != 26 || Be32(frame) != resume.sequence ||
      ResumeCheck(resume, Be32(frame + 26)) != resume.check) {
    return kApngBadResume;
  }
  scan->defaultIsFrame = resume.defaultIsFrame;
  scan->firstFrame = resume.frame;
  return nullptr;
}

void AddWarning(FramesResult* result, const std::string& warning) {
  if (result->warnings.size() < kMaxWarnings) result->warnings.push_back(warning);
}

bool Fail(FramesResult* result, FramesFailure failure, const std::string& reason) {
  for (DecodedFrame& frame : result->frames) std::free(frame.pixels);
  result->frames.clear();
  if (result->ownsCanvas) std::free(result->canvas);
  result->canvas = nullptr;
  result->ownsCanvas = false;
  result->failure = failure;
  result->reason = reason;
  return false;
}

inline uint32_t Sample(const uint8_t* p, bool wide) { return wide ? Be16(p) : p[0]; }
inline void Store(uint8_t* p, bool wide, uint32_t value) {
  if (wide) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
  } else {
    p[0] = static_cast<uint8_t>(value);
  }
}

// Clears a frame's region of the canvas.
void ClearRegion(uint8_t* canvas, uint32_t canvasWidth, int bytesPerPixel, const FrameControl& c) {
  const size_t rowBytes = size_t{c.width} * bytesPerPixel;
  for (uint32_t row = 0; row < c.height; ++row) {
    std::memset(canvas + ((size_t{c.y} + row) * canvasWidth + c.x) * bytesPerPixel, 0, rowBytes);
  }
}

}  // namespace

FramesResult::~FramesResult() {
  for (DecodedFrame& frame : frames) std::free(frame.pixels);
  if (ownsCanvas) std::free(canvas);
}

const char* ScanAnimation(const uint8_t* bytes, size_t length, AnimationScan* scan,
                          const FramesResume& resume, uint32_t count) {
  *scan = AnimationScan{};
  if (!HasPngSignature(bytes, length)) return kApngNoIhdr;
  bool seenHeader = false;
  bool seenAcTL = false;
  bool seenData = false;
  bool lastWasData = false;
  uint32_t sequence = 0;
  // A resumed walk starts at a frame's fcTL, past the image data.
  const bool resumed = resume.frame != 0;
  size_t from = kPngSignatureSize;
  if (resumed) {
    if (const char* bad = ResumeHeader(bytes, length, resume, scan)) return bad;
    from = resume.offset;
    seenHeader = seenAcTL = seenData = true;
    sequence = resume.sequence;
  }
  bool stopped = false;
  ChunkWalker walker(bytes, length, from);
  ChunkView chunk;
  while (walker.Next(&chunk)) {
    const uint8_t* type = chunk.type;
    const uint8_t* data = chunk.data;
    const uint32_t chunkLength = chunk.length;
    if (!chunk.CrcOk()) return kApngBadCrc;
    const size_t dataOffset = chunk.offset + 8;
    const bool isData = chunk.name == kIdat;
    if (!seenHeader) {
      if (chunk.name != kIhdr || chunkLength != 13) return kApngNoIhdr;
      seenHeader = true;
      if (!ReadImageHeader(data, scan)) return kApngNoIhdr;
    } else if (IsType(type, "acTL")) {
      if (seenData) return kApngLateAcTL;
      if (seenAcTL || chunkLength != 8) return kApngBadAcTL;
      seenAcTL = true;
      scan->acTLOffset = dataOffset - 8;
      scan->numFrames = Be32(data);
      scan->numPlays = Be32(data + 4);
      if (scan->numFrames == 0 || scan->numFrames > kMaxChunkLength ||
          scan->numPlays > kMaxChunkLength) {
        return kApngBadAcTL;
      }
    } else if (IsType(type, "fcTL")) {
      // The default image's frame control may come before acTL: what
      // matters is that it comes before the image data it describes.
      if ((!seenAcTL && seenData) || chunkLength != 26) return kApngBadFcTL;
      if (Be32(data) != sequence++) return kApngSequence;
      FrameLocation frame;
      frame.controlOffset = dataOffset - 8;
      if (const char* bad = ReadFrameControl(data, *scan, &frame.control)) return bad;
      if (!seenData) {
        if (!scan->frames.empty()) return kApngBadFcTL;
        const FrameControl& c = frame.control;
        if (c.x != 0 || c.y != 0 || c.width != scan->width || c.height != scan->height) {
          return kApngDefaultRegion;
        }
        frame.isDefaultImage = true;
        scan->defaultIsFrame = true;
      } else if (!scan->frames.empty() && !scan->frames.back().isDefaultImage &&
                 scan->frames.back().data.empty()) {
        return kApngFrameWithoutData;
      }
      // A resumed walk has its frames once the one after them begins.
      if (resumed && scan->frames.size() >= count) {
        scan->stopOffset = frame.controlOffset;
        scan->stopSequence = frame.control.sequence;
        stopped = true;
        break;
      }
      scan->frames.push_back(std::move(frame));
    } else if (IsType(type, "fdAT")) {
      if (chunkLength < 4) return kApngBadFdAT;
      if (!seenData || scan->frames.empty() || scan->frames.back().isDefaultImage) {
        return kApngBadFdAT;
      }
      if (Be32(data) != sequence++) return kApngSequence;
      scan->frames.back().data.push_back(ByteRange{dataOffset + 4, size_t{chunkLength} - 4});
    } else if (isData) {
      if (seenData && !lastWasData) return kApngFcTLBetweenIdat;
      seenData = true;
      scan->idat.push_back(ByteRange{dataOffset, chunkLength});
    } else if (IsType(type, "PLTE")) {
      // A resumed walk has the ones the whole walk used.
      if (scan->palette.length == 0 && !resumed) {
        scan->palette = ByteRange{dataOffset, chunkLength};
        scan->paletteOffset = dataOffset - 8;
      }
    } else if (IsType(type, "tRNS")) {
      if (!scan->hasTransparency && !resumed) {
        scan->transparency = ByteRange{dataOffset, chunkLength};
        scan->transparencyOffset = dataOffset - 8;
        scan->hasTransparency = true;
      }
    }
    lastWasData = isData;
  }
  if (stopped) return nullptr;
  if (walker.Cut()) return kApngBadChunk;
  if (!seenHeader) return kApngNoIhdr;
  if (!seenAcTL) return kApngNotAnimated;
  if (!seenData) return kApngNoIdat;
  if (!scan->frames.empty() && !scan->frames.back().isDefaultImage &&
      scan->frames.back().data.empty()) {
    return kApngFrameWithoutData;
  }
  if (scan->firstFrame + scan->frames.size() != scan->numFrames) return kApngFrameCount;
  return nullptr;
}

namespace {

// std::lround for what composition rounds (0 to 65535 and a little): x + 0.5
// truncated is exact there, but for the one double just below a half, which
// it would round up.
inline uint32_t RoundHalfUp(double x) { return x < 0.5 ? 0 : static_cast<uint32_t>(x + 0.5); }

// value / 255 for every 8-bit value, as the division gives it.
struct Fractions8 {
  double of[256];
  Fractions8() {
    for (uint32_t i = 0; i < 256; ++i) of[i] = static_cast<double>(i) / 255;
  }
};
const Fractions8 kFractions8;

// One row of `width` pixels drawn over the canvas row `to` by alpha. The
// arithmetic is that of the division by 255 or 65535 per pixel (a table of
// the same quotients for 8 bits), and the rounding std::lround's.
template <bool kWide>
void BlendRowOver(uint8_t* to, const uint8_t* from, uint32_t width) {
  constexpr int kStep = kWide ? 2 : 1;
  constexpr int kBytes = 4 * kStep;
  constexpr uint32_t kMax = kWide ? 65535 : 255;
  for (uint32_t x = 0; x < width; ++x, to += kBytes, from += kBytes) {
    const uint32_t alpha = Sample(from + 3 * kStep, kWide);
    if (alpha == kMax) {
      std::memcpy(to, from, kBytes);
      continue;
    }
    if (alpha == 0) continue;
    // Over a canvas that may itself be translucent: the source covers `f`
    // of the pixel and the canvas shows through in `b` of it.
    const uint32_t below = Sample(to + 3 * kStep, kWide);
    const double f = kWide ? static_cast<double>(alpha) / kMax : kFractions8.of[alpha];
    const double b =
        (kWide ? static_cast<double>(below) / kMax : kFractions8.of[below]) * (1.0 - f);
    const double coverage = f + b;
    for (int channel = 0; channel < 3; ++channel) {
      const double mixed =
          (Sample(from + channel * kStep, kWide) * f + Sample(to + channel * kStep, kWide) * b) /
          coverage;
      Store(to + channel * kStep, kWide, RoundHalfUp(mixed));
    }
    Store(to + 3 * kStep, kWide, RoundHalfUp(coverage * kMax));
  }
}

}  // namespace

void BlendFrame(uint8_t* canvas, uint32_t canvasWidth, int bytesPerPixel, const uint8_t* frame,
                const FrameControl& c) {
  const size_t rowBytes = size_t{c.width} * bytesPerPixel;
  const bool wide = bytesPerPixel == 8;
  for (uint32_t row = 0; row < c.height; ++row) {
    uint8_t* to = canvas + ((size_t{c.y} + row) * canvasWidth + c.x) * bytesPerPixel;
    const uint8_t* from = frame + row * rowBytes;
    if (c.blend == 0) {
      std::memcpy(to, from, rowBytes);
    } else if (wide) {
      BlendRowOver<true>(to, from, c.width);
    } else {
      BlendRowOver<false>(to, from, c.width);
    }
  }
}

namespace {

// What the engine reads a frame from, where it lies in the file: its
// header, the file's PLTE and tRNS, and its data chunks.
class FrameSource {
 public:
  FrameSource(const uint8_t* bytes, size_t length, const AnimationScan& scan) : scan_(scan) {
    if (scan.palette.length > 0) {
      usable_ = palette_ = ChunkOf(bytes, length, scan.palette, &paletteView_);
    }
    if (scan.hasTransparency) {
      transparency_ = ChunkOf(bytes, length, scan.transparency, &transparencyView_);
      usable_ = usable_ && transparency_;
    }
    // The default image's data is the same for every call.
    for (const ByteRange& range : scan.idat) idat_.push_back(Piece(bytes, range));
    bytes_ = bytes;
  }

  // Whether the chunks the walk found are where it said (always, unless the
  // walk and this disagree): else every frame goes to libpng.
  bool usable() const { return usable_; }

  // The frame at `location`; the pieces live until the next call. May throw
  // std::bad_alloc.
  const engine::FrameImage& Frame(const FrameLocation& location) {
    uint8_t* h = frame_.header;
    const FrameControl& c = location.control;
    for (int i = 0; i < 4; i++) {
      h[i] = static_cast<uint8_t>(c.width >> (24 - 8 * i));
      h[4 + i] = static_cast<uint8_t>(c.height >> (24 - 8 * i));
    }
    // As the frame's still image has them: compression and filter method 0.
    h[8] = scan_.bitDepth;
    h[9] = scan_.colorType;
    h[10] = 0;
    h[11] = 0;
    h[12] = scan_.interlace;
    frame_.palette = palette_ ? &paletteView_ : nullptr;
    frame_.transparency = transparency_ ? &transparencyView_ : nullptr;
    if (location.isDefaultImage) {
      frame_.pieces = idat_.data();
      frame_.count = static_cast<uint32_t>(idat_.size());
    } else {
      pieces_.clear();
      for (const ByteRange& range : location.data) pieces_.push_back(Piece(bytes_, range));
      frame_.pieces = pieces_.data();
      frame_.count = static_cast<uint32_t>(pieces_.size());
    }
    return frame_;
  }

 private:
  static engine::DataPiece Piece(const uint8_t* bytes, const ByteRange& range) {
    engine::DataPiece piece;
    piece.data = bytes + range.offset;
    piece.length = static_cast<uint32_t>(range.length);
    return piece;
  }
  // The chunk whose data is `range` (its length field 8 bytes before it).
  static bool ChunkOf(const uint8_t* bytes, size_t length, const ByteRange& range,
                      ChunkView* view) {
    return ReadChunkHead(bytes, length, range.offset - 8, view) == ChunkHead::kRead;
  }

  const AnimationScan& scan_;
  const uint8_t* bytes_ = nullptr;
  ChunkView paletteView_;
  ChunkView transparencyView_;
  bool palette_ = false;
  bool transparency_ = false;
  bool usable_ = true;
  std::vector<engine::DataPiece> idat_;
  std::vector<engine::DataPiece> pieces_;
  engine::FrameImage frame_;
};

// Decodes a frame with the engine into `decoded` (malloc'd pixels, no
// libpng structures). False when `allowed` is not set or the engine failed
// or warned: the frame then goes through DecodePng, for libpng's words.
bool EngineFrame(const engine::FrameImage& image, bool allowed, bool compose, bool wide,
                 DecodedPng* decoded) {
  if (!allowed) return false;
  engine::Options engineOptions;
  engineOptions.format = !compose ? engine::Format::kRaw
                         : wide   ? engine::Format::kRgba16
                                  : engine::Format::kRgba8;
  engine::Decoded result;
  if (!engine::FastDecodeFrame(image, engineOptions, &result) || !result.report.warnings.empty() ||
      result.report.droppedWarnings != 0) {
    engine::FreeDecoded(&result);
    return false;
  }
  decoded->pixels = result.pixels;
  decoded->size = result.size;
  decoded->ownsPixels = true;
  decoded->width = result.width;
  decoded->height = result.height;
  decoded->bitDepth = result.bitDepth;
  decoded->colorType = result.colorType;
  decoded->channels = result.channels;
  decoded->rowBytes = result.rowBytes;
  result.pixels = nullptr;
  return true;
}

}  // namespace

bool DecodeFrames(const uint8_t* bytes, size_t length, const FramesOptions& options,
                  FramesResult* result) {
  if (!HasPngSignature(bytes, length)) return Fail(result, FramesFailure::kSignature, kNotAPngFile);
  // A position is only of use with the canvas it goes with: a composed call
  // without one draws the frames before start again, from the first.
  const FramesResume& resume = options.resume;
  const bool resumed = resume.frame != 0 && (!options.compose || options.canvas != nullptr);
  if (resumed && resume.frame != options.start) {
    return Fail(result, FramesFailure::kApng, kApngBadResume);
  }
  try {
    if (const char* bad = ScanAnimation(bytes, length, &result->scan,
                                        resumed ? resume : FramesResume{}, options.count)) {
      return Fail(result, FramesFailure::kApng, bad);
    }
  } catch (...) {
    return Fail(result, FramesFailure::kMemory, kFramesOutOfMemory);
  }
  const AnimationScan& scan = result->scan;
  try {
    result->palette.assign(bytes + scan.palette.offset,
                           bytes + scan.palette.offset + scan.palette.length);
    result->transparency.assign(bytes + scan.transparency.offset,
                                bytes + scan.transparency.offset + scan.transparency.length);
    result->hasTransparency = scan.hasTransparency;
  } catch (...) {
    return Fail(result, FramesFailure::kMemory, kFramesOutOfMemory);
  }
  const bool wide = scan.bitDepth == 16;
  const int bytesPerPixel = wide ? 8 : 4;
  const uint64_t canvasBytes = uint64_t{scan.width} * scan.height * bytesPerPixel;
  DecodeOptions decodeOptions;
  decodeOptions.captureMessages = true;
  if (options.compose) {
    decodeOptions.format = wide ? PixelFormat::kRgba16 : PixelFormat::kRgba8;
    // libpng's limits on the IHDR, which the still image meets too.
    if (scan.width > kMaxImageSide) {
      return Fail(result, FramesFailure::kTooLarge, "Image width exceeds user limit in IHDR");
    }
    if (scan.height > kMaxImageSide) {
      return Fail(result, FramesFailure::kTooLarge, "Image height exceeds user limit in IHDR");
    }
    if (canvasBytes > kMaxPixelBytes)
      return Fail(result, FramesFailure::kTooLarge, kFramesTooLarge);
  }

  // Checked against the frames found by the whole walk (this call's or the
  // one that gave the position).
  const size_t frameCount = scan.numFrames;
  const size_t start = options.start;
  const size_t known = scan.firstFrame;  // scan.frames[i - known] is frame i
  if (start >= frameCount) return true;
  const size_t end = start + std::min<size_t>(options.count, frameCount - start);
  size_t first = start;  // the first frame decoded: earlier ones only build the canvas
  try {
    const bool callersCanvas = options.compose && options.canvas != nullptr && start > 0;
    if (callersCanvas && options.canvasLength != canvasBytes) {
      return Fail(result, FramesFailure::kApng, kApngBadCanvas);
    }
    // Nothing is made before the sizes of everything asked for are known.
    // One call never holds more pixels than the cap, besides one frame being
    // decoded: its frames, and a canvas of its own that it hands on when
    // frames follow (when none do, that canvas is the last frame).
    uint64_t total = 0;
    size_t last = end;
    for (size_t i = start; i < end; ++i) {
      const FrameControl& c = scan.frames[i - known].control;
      const uint64_t bytesOut =
          options.compose
              ? canvasBytes
              : uint64_t{c.height} *
                    ((uint64_t{c.width} * scan.bitDepth * Channels(scan.colorType) + 7) / 8);
      if (total + bytesOut > kMaxPixelBytes) {
        if (!options.partial || i == start) {
          return Fail(result, FramesFailure::kTooLarge, kFramesTooLarge);
        }
        last = i;
        break;
      }
      total += bytesOut;
    }
    if (options.compose && !callersCanvas && last < frameCount) {
      while (total + canvasBytes > kMaxPixelBytes) {
        if (!options.partial || last - start <= 1) {
          return Fail(result, FramesFailure::kTooLarge, kFramesTooLarge);
        }
        --last;
        total -= canvasBytes;
      }
    }
    result->frames.reserve(last - start);
    uint8_t* canvas = nullptr;  // the working canvas: the state before frame i
    if (options.compose) {
      if (callersCanvas) {
        canvas = options.canvas;
      } else {
        canvas = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(canvasBytes), 1));
        if (canvas == nullptr) return Fail(result, FramesFailure::kMemory, kFramesOutOfMemory);
        result->canvas = canvas;
        result->ownsCanvas = true;
        first = 0;
      }
      result->canvasSize = static_cast<size_t>(canvasBytes);
    }

    // The engine reads each frame where it lies; libpng reads the frame's
    // still image (IHDR, PLTE, tRNS, the image data, IEND), made only for a
    // frame the engine fails or warns on, where libpng's words are wanted,
    // and for the reference call. On such an image the engine's decisions,
    // pixels and warnings are libpng's (Adam7 and tRNS included).
    std::vector<uint8_t> png;
    FrameSource source(bytes, length, scan);
    const bool engineFrames = options.useEngine && source.usable();
    for (size_t i = first; i < last; ++i) {
      const FrameLocation& location = scan.frames[i - known];
      const FrameControl& c = location.control;
      const std::string prefix = "frame " + std::to_string(i) + ": ";
      // A first frame that asks for previous has no previous canvas to go
      // back to.
      const uint8_t dispose = (i == 0 && c.dispose == 2) ? 1 : c.dispose;
      // Everything that can throw comes before the frame's pixels exist or
      // after they have an owner.
      const engine::FrameImage& image = source.Frame(location);
      DecodedPng decoded;
      DecodeDetails details;
      const char* failure = nullptr;
      if (!EngineFrame(image, engineFrames, options.compose, wide, &decoded)) {
        BuildFramePng(bytes, scan, location, &png);
        failure = DecodePng(png.data(), png.size(), decodeOptions, &decoded, &details);
      }
      if (failure != nullptr) {
        FramesFailure kind = FramesFailure::kCorrupt;
        std::string reason = details.error;
        if (details.failure == DecodeFailure::kTooLarge) {
          kind = FramesFailure::kTooLarge;
          reason = details.sizeLimit[0] != '\0' ? details.sizeLimit : kPixelsTooLarge;
        } else if (details.failure == DecodeFailure::kMemory) {
          kind = FramesFailure::kMemory;
          reason = kPixelsOutOfMemory;
        } else if (reason.empty()) {
          reason = kLibpngFailedSilently;
        }
        return Fail(result, kind, prefix + reason);
      }
      ReleaseLibpng(&decoded);
      DecodedFrame frame;
      frame.control = c;
      frame.isDefaultImage = location.isDefaultImage;
      if (!options.compose) {
        frame.pixels = decoded.pixels;
        frame.size = decoded.size;
        frame.width = decoded.width;
        frame.height = decoded.height;
        frame.bitDepth = decoded.bitDepth;
        frame.colorType = decoded.colorType;
        frame.channels = decoded.channels;
        frame.rowBytes = decoded.rowBytes;
        result->frames.push_back(frame);  // reserved: cannot throw
      } else if (i < start) {
        // Drawn only for the canvas it leaves: a region disposed to previous
        // is left as it was.
        if (dispose == 0) BlendFrame(canvas, scan.width, bytesPerPixel, decoded.pixels, c);
        if (dispose == 1) ClearRegion(canvas, scan.width, bytesPerPixel, c);
        std::free(decoded.pixels);
      } else {
        uint8_t* pixels = nullptr;
        if (i + 1 == frameCount && result->ownsCanvas) {
          // Nothing follows: the working canvas becomes the frame.
          pixels = canvas;
          result->canvas = nullptr;
          result->ownsCanvas = false;
          BlendFrame(pixels, scan.width, bytesPerPixel, decoded.pixels, c);
        } else {
          pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(canvasBytes)));
          if (pixels == nullptr) {
            std::free(decoded.pixels);
            return Fail(result, FramesFailure::kMemory, kFramesOutOfMemory);
          }
          if (dispose == 0) {
            // The frame stays on the canvas: drawn there, then copied out.
            BlendFrame(canvas, scan.width, bytesPerPixel, decoded.pixels, c);
            std::memcpy(pixels, canvas, static_cast<size_t>(canvasBytes));
          } else {
            std::memcpy(pixels, canvas, static_cast<size_t>(canvasBytes));
            BlendFrame(pixels, scan.width, bytesPerPixel, decoded.pixels, c);
            if (dispose == 1) ClearRegion(canvas, scan.width, bytesPerPixel, c);
          }
        }
        std::free(decoded.pixels);
        frame.pixels = pixels;
        frame.size = static_cast<size_t>(canvasBytes);
        frame.width = scan.width;
        frame.height = scan.height;
        frame.bitDepth = wide ? 16 : 8;
        frame.colorType = 6;
        frame.channels = 4;
        frame.rowBytes = size_t{scan.width} * bytesPerPixel;
        result->frames.push_back(frame);  // reserved: cannot throw
      }
      for (const std::string& warning : details.warnings) AddWarning(result, prefix + warning);
    }
    if (last < frameCount) {
      FramesResume& next = result->resume;
      next.frame = static_cast<uint32_t>(last);
      if (last - known < scan.frames.size()) {
        next.offset = scan.frames[last - known].controlOffset;
        next.sequence = scan.frames[last - known].control.sequence;
      } else {
        next.offset = scan.stopOffset;
        next.sequence = scan.stopSequence;
      }
      next.acTL = scan.acTLOffset;
      next.palette = scan.paletteOffset;
      next.transparency = scan.transparencyOffset;
      next.defaultIsFrame = scan.defaultIsFrame;
      // The walk checked that chunk: an fcTL of 26 bytes, its CRC after them.
      next.check = ResumeCheck(next, Be32(bytes + next.offset + 8 + 26));
      if (options.compose) result->canvas = canvas;
    }
  } catch (...) {
    return Fail(result, FramesFailure::kMemory, kFramesOutOfMemory);
  }
  return true;
}

}  // namespace pngmill
