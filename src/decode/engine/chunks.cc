/*
 * Walks the chunks of a PNG up to its first IDAT and reports what libpng would: the header and
 * metadata go into a WalkResult, the warnings and the failure into a Report. For a chunk other
 * than IDAT, the Walker takes the header, picks a handler from a table, makes the order checks,
 * then the bounds check, and last calls the handler, which deals with the CRC. The gAMA, cHRM,
 * sRGB and iCCP handlers share one set of flags, settled into the result when IDAT is met. Other
 * entry points list chunks uninterpreted, walk a frame's chunks given in memory, and hand out the
 * image data in pieces.
 */
#include "decode/engine/chunks.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace pngmill {
namespace engine {

// Bounds what a file full of faults can make the report hold: past kMaxWarnings a message is
// counted but not stored, and a stored one is cut to kMaxMessageLength - 1 characters.
void Report::Warn(std::string message) {
  if (warnings.size() >= kMaxWarnings) {
    droppedWarnings++;
    return;
  }
  if (message.size() > kMaxMessageLength - 1) message.resize(kMaxMessageLength - 1);
  warnings.push_back(std::move(message));
}

// Returns false so that a caller can write `return Fail(...)`. A second call overwrites the first
// failure, so callers must stop at the first one.
bool Report::Fail(Failure kind, std::string message) {
  failure = kind;
  if (message.size() > kMaxMessageLength - 1) message.resize(kMaxMessageLength - 1);
  error = std::move(message);
  return false;
}

// Makes a type printable for messages: letters stay as they are and any other byte becomes two hex
// digits in brackets. A type with the bytes 49 44 3A 54 (hex) gives "ID[3A]T".
std::string ChunkLabel(const uint8_t* type) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string label;
  for (int i = 0; i < 4; i++) {
    int c = type[i];
    // 91 to 96 lie between 'Z' and 'a' in ASCII, so the range 65 to 122 alone would let six
    // non-letters through.
    if (c < 65 || c > 122 || (c > 90 && c < 97)) {
      label += '[';
      label += kDigits[c >> 4];
      label += kDigits[c & 15];
      label += ']';
    } else {
      label += static_cast<char>(c);
    }
  }
  return label;
}

namespace {

// Shared by the walk and ListChunks, so both word a cut-off file the same way.
const char kTruncated[] = "read past the end of the PNG buffer";

// Taking an array of exactly five chars (four letters and the NUL) makes a name of the wrong
// length fail to compile.
constexpr uint32_t Name(const char (&s)[5]) { return ChunkName(s); }

// libpng's colour-space bookkeeping (png_colorspace), reduced to what
// decides which of gAMA, sRGB and iCCP it reports.
constexpr uint32_t kHaveGamma = 0x0001;
// The kHave flags say that a stored value may be read; without its flag, the field in Walker means
// nothing.
constexpr uint32_t kHaveEndpoints = 0x0002;
constexpr uint32_t kHaveIntent = 0x0004;
// The kFrom flags record which source supplied a value, which decides whether a later one is a
// duplicate, an override or a mismatch. This one is set only once the gamma has been stored.
constexpr uint32_t kFromGama = 0x0008;
// Set before the cHRM values are judged, so a second cHRM counts as a duplicate even if the first
// was refused.
constexpr uint32_t kFromChrm = 0x0010;
constexpr uint32_t kFromSrgb = 0x0020;
// Set by SetSrgb alone; SyncColorSpace reports the intent when it is present.
constexpr uint32_t kMatchesSrgb = 0x0040;
// Sticky: nothing clears it. Once set, later colour chunks add nothing, and SyncColorSpace
// withholds the intent and the profile.
constexpr uint32_t kInvalid = 0x8000;

// 1.0 in the fixed-point form used for gamma and chromaticities, so 45455 below is 0.45455, or
// 1/2.2.
constexpr int32_t kFp1 = 100000;
constexpr int32_t kGammaSrgbInverse = 45455;
// A gamma ratio may stray 5% from 1.0 before it counts as a mismatch.
constexpr int32_t kGammaThreshold = 5000;

// Chromaticities in units of 1/100000, with white last, whereas the cHRM chunk stores white first.
// HandleChrm reorders them.
struct Xy {
  int32_t redx, redy, greenx, greeny, bluex, bluey, whitex, whitey;
};
// Tristimulus values of the three primaries in the same units; the white point is their sum.
struct Xyz {
  int32_t redX, redY, redZ, greenX, greenY, greenZ, blueX, blueY, blueZ;
};
// Red is (0.64, 0.33), green (0.30, 0.60), blue (0.15, 0.06) and white (0.3127, 0.3290).
constexpr Xy kSrgbXy = {64000, 33000, 30000, 60000, 15000, 6000, 31270, 32900};

// a * times / divisor rounded, in doubles as libpng computes it; false on
// overflow or a zero divisor.
bool MulDiv(int32_t* result, int32_t a, int32_t times, int32_t divisor) {
  // Tested before the zero operands below, so 0 / 0 is refused too rather than giving 0.
  if (divisor == 0) return false;
  if (a == 0 || times == 0) {
    *result = 0;
    return true;
  }
  double r = a;
  r *= times;
  r /= divisor;
  // Adding a half and taking the floor rounds halves upwards, for negative values as well: -2.5
  // becomes -2.
  r = std::floor(r + .5);
  if (r <= 2147483647. && r >= -2147483648.) {
    *result = static_cast<int32_t>(r);
    return true;
  }
  return false;
}

// 1/a in fixed point: both the operand and the result carry a factor of 100000, hence 1E10. 45455
// gives 219998. A result too large for int32_t gives 0, and so does a zero operand, whose quotient
// is infinite.
int32_t Reciprocal(int32_t a) {
  double r = std::floor(1E10 / a + .5);
  if (r <= 2147483647. && r >= -2147483648.) return static_cast<int32_t>(r);
  return 0;
}

// Takes a ratio of two gammas, not a gamma: 95000 to 105000, both ends included, counts as equal.
bool GammaSignificant(int32_t g) {
  return g < kFp1 - kGammaThreshold || g > kFp1 + kGammaThreshold;
}

bool OutOfRange(int32_t value, int32_t ideal, int32_t delta) {
  return value < ideal - delta || value > ideal + delta;
}

// Compares white and the three primaries, each within delta units. The callers use 5 for rounding
// noise and 100 (0.001) for two sources that should agree.
bool EndpointsMatch(const Xy& a, const Xy& b, int32_t delta) {
  return !(OutOfRange(a.whitex, b.whitex, delta) || OutOfRange(a.whitey, b.whitey, delta) ||
           OutOfRange(a.redx, b.redx, delta) || OutOfRange(a.redy, b.redy, delta) ||
           OutOfRange(a.greenx, b.greenx, delta) || OutOfRange(a.greeny, b.greeny, delta) ||
           OutOfRange(a.bluex, b.bluex, delta) || OutOfRange(a.bluey, b.bluey, delta));
}

// 0: fine; 1: the end points cannot be inverted; 2: arithmetic overflow.
int XyzFromXy(Xyz* xyz, const Xy& xy) {
  // Each pair must satisfy x >= 0, y >= 0 and x + y <= 1, so that z = 1 - x - y is not negative.
  if (xy.redx < 0 || xy.redx > kFp1) return 1;
  if (xy.redy < 0 || xy.redy > kFp1 - xy.redx) return 1;
  if (xy.greenx < 0 || xy.greenx > kFp1) return 1;
  if (xy.greeny < 0 || xy.greeny > kFp1 - xy.greenx) return 1;
  if (xy.bluex < 0 || xy.bluex > kFp1) return 1;
  if (xy.bluey < 0 || xy.bluey > kFp1 - xy.bluex) return 1;
  if (xy.whitex < 0 || xy.whitex > kFp1) return 1;
  // White's y is a divisor below. At 5 its reciprocal is 2000000000, which still fits int32_t; at
  // 4 it would be 2500000000 and would not.
  if (xy.whitey < 5 || xy.whitey > kFp1 - xy.whitex) return 1;
  // Finds the scale of each primary such that the three scaled primaries add up to white with Y =
  // 1. Red and green are held as inverses of their scale, which keeps more precision in integers;
  // blue takes what is left.
  int32_t left, right, denominator, redInverse, greenInverse;
  // The division by 7 keeps the products in int32_t: 100000 * 100000 / 7 is 1428571429. It cancels
  // out later because numerator and denominator both carry it.
  if (!MulDiv(&left, xy.greenx - xy.bluex, xy.redy - xy.bluey, 7)) return 2;
  if (!MulDiv(&right, xy.greeny - xy.bluey, xy.redx - xy.bluex, 7)) return 2;
  denominator = left - right;
  if (!MulDiv(&left, xy.greenx - xy.bluex, xy.whitey - xy.bluey, 7)) return 2;
  if (!MulDiv(&right, xy.greeny - xy.bluey, xy.whitex - xy.bluex, 7)) return 2;
  // The three scales add up to 1 / whitey, so red's own must be smaller, which means an inverse
  // above whitey. For the sRGB points redInverse comes to 155193, well above 32900.
  if (!MulDiv(&redInverse, xy.whitey, denominator, left - right) || redInverse <= xy.whitey) {
    return 1;
  }
  if (!MulDiv(&left, xy.redy - xy.bluey, xy.whitex - xy.bluex, 7)) return 2;
  if (!MulDiv(&right, xy.redx - xy.bluex, xy.whitey - xy.bluey, 7)) return 2;
  if (!MulDiv(&greenInverse, xy.whitey, denominator, left - right) || greenInverse <= xy.whitey) {
    return 1;
  }
  // The remainder of 1 / whitey after red and green. Zero or less means white lies outside the
  // triangle of the primaries, or on its edge.
  int32_t blueScale = Reciprocal(xy.whitey) - Reciprocal(redInverse) - Reciprocal(greenInverse);
  if (blueScale <= 0) return 1;
  // Red and green are divided by their inverse, while blue is multiplied by its scale. For sRGB
  // redY is 33000 * 100000 / 155193 = 21264, the familiar 0.2126 share of luminance.
  if (!MulDiv(&xyz->redX, xy.redx, kFp1, redInverse)) return 1;
  if (!MulDiv(&xyz->redY, xy.redy, kFp1, redInverse)) return 1;
  if (!MulDiv(&xyz->redZ, kFp1 - xy.redx - xy.redy, kFp1, redInverse)) return 1;
  if (!MulDiv(&xyz->greenX, xy.greenx, kFp1, greenInverse)) return 1;
  if (!MulDiv(&xyz->greenY, xy.greeny, kFp1, greenInverse)) return 1;
  if (!MulDiv(&xyz->greenZ, kFp1 - xy.greenx - xy.greeny, kFp1, greenInverse)) return 1;
  if (!MulDiv(&xyz->blueX, xy.bluex, blueScale, kFp1)) return 1;
  if (!MulDiv(&xyz->blueY, xy.bluey, blueScale, kFp1)) return 1;
  if (!MulDiv(&xyz->blueZ, kFp1 - xy.bluex - xy.bluey, blueScale, kFp1)) return 1;
  return 0;
}

// The way back: x = X / (X + Y + Z) and y = Y / (X + Y + Z) for each primary, with white taken
// from the sums over all three. A zero sum makes MulDiv refuse, which gives 1.
int XyFromXyz(Xy* xy, const Xyz& c) {
  int32_t d = c.redX + c.redY + c.redZ;
  if (!MulDiv(&xy->redx, c.redX, kFp1, d)) return 1;
  if (!MulDiv(&xy->redy, c.redY, kFp1, d)) return 1;
  // dwhite, whiteX and whiteY gather the totals as the primaries pass, since d is reused for each.
  int32_t dwhite = d, whiteX = c.redX, whiteY = c.redY;
  d = c.greenX + c.greenY + c.greenZ;
  if (!MulDiv(&xy->greenx, c.greenX, kFp1, d)) return 1;
  if (!MulDiv(&xy->greeny, c.greenY, kFp1, d)) return 1;
  dwhite += d;
  whiteX += c.greenX;
  whiteY += c.greenY;
  d = c.blueX + c.blueY + c.blueZ;
  if (!MulDiv(&xy->bluex, c.blueX, kFp1, d)) return 1;
  if (!MulDiv(&xy->bluey, c.blueY, kFp1, d)) return 1;
  dwhite += d;
  whiteX += c.blueX;
  whiteY += c.blueY;
  if (!MulDiv(&xy->whitex, whiteX, kFp1, dwhite)) return 1;
  if (!MulDiv(&xy->whitey, whiteY, kFp1, dwhite)) return 1;
  return 0;
}

// Accepts end points only if converting to XYZ and back returns them within 5 units, which rejects
// sets that invert but lose too much in rounding. The results are those of XyzFromXy, and
// HandleChrm treats 1 and 2 differently.
int CheckXy(const Xy& xy) {
  Xyz xyz{};
  int result = XyzFromXy(&xyz, xy);
  if (result != 0) return result;
  Xy back{};
  result = XyFromXyz(&back, xyz);
  if (result != 0) return result;
  return EndpointsMatch(xy, back, 5) ? 0 : 1;
}

// Holds the state of one walk, so an instance serves one image. Handlers return false only when
// the decode must end, with the failure already reported; true covers a chunk that was used and
// one that was dropped.
class Walker {
 public:
  // Only pointers are kept: the bytes, the result and the report must outlive the Walker.
  Walker(const uint8_t* bytes, size_t length, bool readText, WalkResult* out, Report* report)
      : bytes_(bytes), length_(length), readText_(readText), out_(out), report_(report) {}

  bool Run();
  // The chunks of a frame's still image, given whole rather than read from
  // a file: each is checked and handled as Run would; false on a failure,
  // *atData set at the image data.
  bool Visit(const ChunkView& chunk, bool* atData);

 private:
  // The chunk being handled.
  ChunkView chunk_;
  // name_, type_ and size_ are set by TakeChunkHeader, data_ only later by Handle once the chunk
  // is known to fit. Code that runs before that, such as PreCheck, must not read data_.
  uint32_t name_ = 0;
  const uint8_t* type_ = nullptr;
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;

  // Bit 0x20 is what sets lower case apart in ASCII, so an upper-case first letter means critical:
  // 'I' is 0x49, 't' is 0x74.
  bool Critical() const { return (type_[0] & 0x20) == 0; }
  bool Ancillary() const { return !Critical(); }
  std::string Label(const char* message) const { return ChunkLabel(type_) + ": " + message; }
  void ChunkWarn(const char* message) { report_->Warn(Label(message)); }
  // Fails the decode whatever the chunk's class; the false result is meant to be returned straight
  // on.
  bool ChunkFail(const char* message) { return report_->Fail(Failure::kCorrupt, Label(message)); }
  bool CrcOk() const { return chunk_.CrcOk(); }
  // png_crc_finish: false when the CRC is wrong. An ancillary chunk is then
  // dropped with a warning; a critical one fails the decode (the failure is
  // in the report, so the caller returns false).
  bool CrcFinish() {
    if (CrcOk()) return true;
    if (Ancillary()) {
      ChunkWarn("CRC error");
    } else {
      ChunkFail("CRC error");
    }
    return false;
  }
  // libpng's benign error on an ancillary chunk: the CRC is checked (and
  // warned about) first, then the chunk is dropped with `warning`. True, for
  // `return Drop(...)` from a handler.
  bool Drop(const char* warning = nullptr) {
    // The result is ignored because an ancillary chunk is dropped either way. A critical chunk
    // must not come here: CrcFinish would report a failure and Drop would still return true.
    CrcFinish();
    if (warning != nullptr) ChunkWarn(warning);
    return true;
  }

  // A chunk libpng knows before IDAT: whether it needs IHDR first, and its
  // handler. PreCheck refuses a chunk out of order before its data is read,
  // so the handlers take IHDR (and the places of IHDR and PLTE) as checked.
  struct Handler {
    // One table row. HandleUnknown is reached through a row of its own, so Handle calls every
    // handler in the same way.
    uint32_t name;
    bool needsIhdr;
    bool (Walker::*handle)();
  };
  static const Handler kHandlers[];
  static const Handler kUnknown;

  bool ReadChunkHeader();
  bool TakeChunkHeader();
  bool Handle(bool inFile, bool* atData);
  bool PreCheck(const Handler& handler);
  bool HandleIhdr();
  bool HandlePlte();
  bool HandleTrns();
  bool HandleBkgd();
  bool HandleGama();
  bool HandleSrgb();
  bool HandleChrm();
  bool HandleIccp();
  bool HandlePhysOrOffs(bool phys);
  bool HandlePhys() { return HandlePhysOrOffs(true); }
  bool HandleOffs() { return HandlePhysOrOffs(false); }
  bool HandleTime();
  bool HandleText();
  bool HandleSkipped();
  bool HandleUnknown();
  void SyncColorSpace();
  void SetGamma(int32_t gamma);
  void SetSrgb(uint32_t intent);
  bool CheckGamma(int32_t gamma, int from);

  const uint8_t* bytes_;
  size_t length_;
  bool readText_;
  WalkResult* out_;
  Report* report_;
  // The first chunk starts after the 8-byte PNG signature, which WalkChunks checks before it
  // builds a Walker.
  size_t position_ = 8;
  bool haveIhdr_ = false;
  bool havePlte_ = false;
  // Entries kept after clipping to the bit depth, not the number in the chunk. It bounds the tRNS
  // length and the bKGD index.
  int numPalette_ = 0;
  // These flags are set when a chunk's value is stored, not when the chunk is seen, so after a bad
  // chunk a later good one of the same type is still taken.
  bool trnsValid_ = false;
  bool bkgdValid_ = false;
  bool physValid_ = false;
  bool offsValid_ = false;
  bool timeValid_ = false;
  // Colour space
  uint32_t flags_ = 0;
  int32_t gamma_ = 0;
  int intent_ = 0;
  Xy endpoints_{};
  bool iccValid_ = false;
};

// Reads the header at position_ without moving it; Handle advances only once the chunk is known to
// fit.
bool Walker::ReadChunkHeader() {
  switch (ReadChunkHead(bytes_, length_, position_, &chunk_)) {
    case ChunkHead::kNoHeader:
      return report_->Fail(Failure::kCorrupt, kTruncated);
    case ChunkHead::kBadLength:
      return report_->Fail(Failure::kCorrupt, "PNG unsigned integer out of range");
    case ChunkHead::kRead:
      break;
  }
  return TakeChunkHeader();
}

// The checks on the header in chunk_, read or given.
bool Walker::TakeChunkHeader() {
  type_ = chunk_.type;
  name_ = chunk_.name;
  const uint32_t size = chunk_.length;
  size_ = size;
  // Comes first because Critical and the handler lookup rely on the letters of the type.
  if (!ValidChunkType(type_)) return ChunkFail("invalid chunk type");
  // png_check_chunk_length: only a warning on read.
  uint64_t limit = kChunkMallocMax;
  if (name_ == Name("IDAT")) {
    const Header& h = out_->header;
    // Bytes in one unfiltered row plus the filter byte, and 6 more for interlacing, an upper
    // estimate of what one row adds to the stream.
    uint64_t rowFactor =
        uint64_t{h.width} * h.channels * (h.bitDepth > 8 ? 2 : 1) + 1 + (h.interlace ? 6 : 0);
    uint64_t idatLimit;
    // The product is tested by division first, and a very large image simply gets the highest
    // limit.
    if (h.height > 0xFFFFFFFFu / rowFactor) {
      idatLimit = 0x7FFFFFFF;
    } else {
      idatLimit = h.height * rowFactor;
    }
    // Adds the overhead of stored deflate blocks, 5 bytes for each, plus 6 for the zlib wrapper. A
    // 100 by 100 RGB image of depth 8 has rows of 301 bytes, so 30100 becomes 30100 + 6 + 5 * 101
    // = 30611.
    rowFactor = rowFactor > 32566 ? 32566 : rowFactor;
    idatLimit += 6 + 5 * (idatLimit / rowFactor + 1);
    if (idatLimit > 0x7FFFFFFF) idatLimit = 0x7FFFFFFF;
    // The image can only raise the limit, never push it below kChunkMallocMax.
    if (limit < idatLimit) limit = idatLimit;
  }
  if (size > limit) ChunkWarn("chunk data is too large");
  return true;
}

// Matched by name, so the order of the rows does not matter. IDAT and IEND have no row: Handle
// deals with IDAT before the lookup and PreCheck refuses IEND.
const Walker::Handler Walker::kHandlers[] = {
    {Name("IHDR"), false, &Walker::HandleIhdr},   {Name("tEXt"), false, &Walker::HandleText},
    {Name("zTXt"), false, &Walker::HandleText},   {Name("iTXt"), false, &Walker::HandleText},
    {Name("PLTE"), true, &Walker::HandlePlte},    {Name("bKGD"), true, &Walker::HandleBkgd},
    {Name("cHRM"), true, &Walker::HandleChrm},    {Name("gAMA"), true, &Walker::HandleGama},
    {Name("oFFs"), true, &Walker::HandleOffs},    {Name("pHYs"), true, &Walker::HandlePhys},
    {Name("sRGB"), true, &Walker::HandleSrgb},    {Name("iCCP"), true, &Walker::HandleIccp},
    {Name("tIME"), true, &Walker::HandleTime},    {Name("tRNS"), true, &Walker::HandleTrns},
    {Name("eXIf"), true, &Walker::HandleSkipped}, {Name("hIST"), true, &Walker::HandleSkipped},
    {Name("pCAL"), true, &Walker::HandleSkipped}, {Name("sCAL"), true, &Walker::HandleSkipped},
    {Name("sBIT"), true, &Walker::HandleSkipped}, {Name("sPLT"), true, &Walker::HandleSkipped},
};
const Walker::Handler Walker::kUnknown = {0, false, &Walker::HandleUnknown};

// Ends at the first IDAT or the first failure. Each other chunk moves position_ on by at least 12
// bytes, so the loop cannot stall.
bool Walker::Run() {
  for (;;) {
    bool atData = false;
    if (!ReadChunkHeader() || !Handle(true, &atData)) return false;
    if (atData) return true;
  }
}

// Skips ReadChunkHeader and the bounds check, because the chunk does not lie in bytes_. The caller
// vouches that its data is there in full.
bool Walker::Visit(const ChunkView& chunk, bool* atData) {
  chunk_ = chunk;
  return TakeChunkHeader() && Handle(false, atData);
}

// The chunk in chunk_, its header taken; `inFile`: at position_ of the file.
bool Walker::Handle(bool inFile, bool* atData) {
  if (name_ == Name("IDAT")) {
    if (!haveIhdr_) return ChunkFail("Missing IHDR before IDAT");
    if (out_->header.colorType == 3 && !havePlte_) return ChunkFail("Missing PLTE before IDAT");
    // position_ has not moved, so this is the offset of the IDAT's length field and not of its
    // data. Neither the fit nor the CRC of this chunk is checked here; DataChunks::Next does that
    // for data read from a file.
    out_->firstIdat = inFile ? position_ : 0;
    out_->firstIdatLength = size_;
    // Done only now because any colour chunk before IDAT can still invalidate what an earlier one
    // stored.
    SyncColorSpace();
    *atData = true;
    return true;
  }
  const Handler* handler = &kUnknown;
  for (const Handler& known : kHandlers) {
    if (name_ == known.name) {
      handler = &known;
      break;
    }
  }
  // The faults libpng finds before it reads a chunk's data come first.
  if (!PreCheck(*handler)) return false;
  // Every other chunk is read whole by libpng, CRC included, before it is
  // used or dropped; one cut short fails the decode wherever libpng would
  // have stopped in it.
  if (inFile) {
    if (!ChunkFits(length_, chunk_)) return report_->Fail(Failure::kCorrupt, kTruncated);
    // 12 is the length, type and CRC fields at 4 bytes each. This happens before the handler runs,
    // so a dropped chunk is stepped over as well.
    position_ += size_t{12} + size_;
  }
  data_ = chunk_.data;
  return (this->*handler->handle)();
}

// Looks only at the type, the size and what came before. Its order decides which message a chunk
// with several faults gets.
bool Walker::PreCheck(const Handler& handler) {
  if (handler.needsIhdr && !haveIhdr_) return ChunkFail("missing IHDR");
  if (name_ == Name("IHDR")) {
    if (haveIhdr_) return ChunkFail("out of place");
    // HandleIhdr reads 13 bytes without a check of its own and relies on this one.
    if (size_ != 13) return ChunkFail("invalid");
  }
  // IEND before any IDAT.
  if (name_ == Name("IEND")) return ChunkFail("out of place");
  if (name_ == Name("PLTE") && havePlte_) return ChunkFail("duplicate");
  return true;
}

bool Walker::HandleIhdr() {
  // Every failure past this point ends the walk, so setting the flag before the checks lets no bad
  // header through.
  haveIhdr_ = true;
  if (!CrcFinish()) return false;
  uint32_t width = Be32(data_);
  uint32_t height = Be32(data_ + 4);
  // PNG integers have 31 bits. This fails at once, before the checks below that gather their
  // faults as warnings.
  if (width > kMaxChunkLength || height > kMaxChunkLength) {
    return report_->Fail(Failure::kCorrupt, "PNG unsigned integer out of range");
  }
  int depth = data_[8];
  int color = data_[9];
  int compression = data_[10];
  int filter = data_[11];
  int interlace = data_[12];
  // png_check_IHDR: each fault is a warning, then one error.
  bool error = false;
  bool sizeLimit = false;
  std::string limitMessage;
  // Collects instead of returning: a width of 0 with a bit depth of 3 gives two warnings and then
  // one failure. Only the first size-limit message is kept for the failure text.
  auto fault = [&](const char* message, bool limit) {
    report_->Warn(message);
    if (limit && !sizeLimit) {
      sizeLimit = true;
      limitMessage = message;
    }
    error = true;
  };
  if (width == 0) fault("Image width is zero in IHDR", false);
  if (width > 1000000) fault("Image width exceeds user limit in IHDR", true);
  if (height == 0) fault("Image height is zero in IHDR", false);
  if (height > 1000000) fault("Image height exceeds user limit in IHDR", true);
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) {
    fault("Invalid bit depth in IHDR", false);
  }
  if (color == 1 || color == 5 || color > 6) fault("Invalid color type in IHDR", false);
  // Palette indices go up to 8 bits, and types 2, 4 and 6 need at least 8 bits a sample. Grayscale
  // takes any of the depths.
  if ((color == 3 && depth > 8) || ((color == 2 || color == 4 || color == 6) && depth < 8)) {
    fault("Invalid color type/bit depth combination in IHDR", false);
  }
  if (interlace >= 2) fault("Unknown interlace method in IHDR", false);
  if (compression != 0) fault("Unknown compression method in IHDR", false);
  if (filter != 0) {
    fault("Unknown filter method in IHDR", false);
    fault("Invalid filter method in IHDR", false);
  }
  if (error) {
    // Over a size limit the reason is the warning that named it, as the
    // libpng path reports it.
    if (sizeLimit) return report_->Fail(Failure::kTooLarge, limitMessage);
    return report_->Fail(Failure::kCorrupt, "Invalid IHDR data");
  }
  Header& h = out_->header;
  h.width = width;
  h.height = height;
  h.bitDepth = static_cast<uint8_t>(depth);
  h.colorType = static_cast<uint8_t>(color);
  h.interlace = static_cast<uint8_t>(interlace);
  // Indexed by colour type. Types 1 and 5 hold 0 because they were refused above, as was anything
  // over 6.
  static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  h.channels = kChannels[color];
  // Rounds up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2. The filter byte is not
  // counted.
  h.rowBytes = (uint64_t{width} * depth * h.channels + 7) / 8;
  return true;
}

bool Walker::HandlePlte() {
  // Set even if the palette is then ignored or invalid: what matters to gAMA, sRGB, cHRM and iCCP,
  // and to a second PLTE, is that one was seen.
  havePlte_ = true;
  const Header& h = out_->header;
  // Bit 2 of the colour type marks colour, so this covers types 0 and 4. Their palette is dropped
  // with a warning, but a bad CRC still fails.
  if ((h.colorType & 2) == 0) {
    if (!CrcFinish()) return false;
    ChunkWarn("ignored in grayscale PNG");
    return true;
  }
  if (size_ > 3 * 256 || size_ % 3 != 0) {
    if (!CrcFinish()) return false;
    // A palette image cannot be decoded without its palette; for RGB it is only a hint, so a bad
    // length there costs a warning.
    if (h.colorType == 3) return ChunkFail("invalid");
    ChunkWarn("invalid");
    return true;
  }
  int num = static_cast<int>(size_ / 3);
  int max = h.colorType == 3 ? (1 << h.bitDepth) : 256;
  // Surplus entries are cut off without a warning: at 2 bits a pixel, a palette of 6 keeps 4,
  // since no index can reach the rest.
  if (num > max) num = max;
  // PLTE is critical by its name, in RGB images too: a CRC error fails.
  if (!CrcFinish()) return false;
  if (num == 0) return report_->Fail(Failure::kCorrupt, "Invalid palette");
  out_->chunks.palette.emplace(data_, data_ + 3 * num);
  numPalette_ = num;
  if (trnsValid_) {
    // Only an RGB image gets here (a palette one refuses tRNS before PLTE).
    // libpng keeps the colour as present but no longer applies it.
    out_->transparencyApplies = false;
    ChunkWarn("tRNS must be after");
  }
  // Warns only; the background stored earlier stays in the result.
  if (bkgdValid_) ChunkWarn("bKGD must be after");
  return true;
}

// Three forms by colour type: one gray sample, three RGB samples, or one alpha per palette entry.
// Types that carry an alpha channel refuse it.
bool Walker::HandleTrns() {
  if (trnsValid_) return Drop("duplicate");
  const Header& h = out_->header;
  Color16 color;
  if (h.colorType == 0) {
    if (size_ != 2) return Drop("invalid");
    color.gray = Be16(data_);
  } else if (h.colorType == 2) {
    if (size_ != 6) return Drop("invalid");
    color.red = Be16(data_);
    color.green = Be16(data_ + 2);
    color.blue = Be16(data_ + 4);
  } else if (h.colorType == 3) {
    if (!havePlte_) return Drop("out of place");
    // Fewer alphas than palette entries is allowed; more, or none at all, is not.
    if (size_ > static_cast<uint32_t>(numPalette_) || size_ > 256 || size_ == 0)
      return Drop("invalid");
  } else {
    return Drop("invalid with alpha channel");
  }
  // True because the chunk is ancillary: CrcFinish has warned, and the walk goes on without it.
  if (!CrcFinish()) return true;
  if (h.colorType == 3) {
    out_->chunks.paletteAlphas.emplace(data_, data_ + size_);
  } else {
    if (h.bitDepth < 16) {
      // The samples are 16 bits wide whatever the depth, so at depth 4 anything above 15 matches
      // no pixel. That earns a warning, but the colour is stored all the same.
      int max = (1 << h.bitDepth) - 1;
      if ((h.colorType == 0 && color.gray > max) ||
          (h.colorType == 2 && (color.red > max || color.green > max || color.blue > max))) {
        report_->Warn("tRNS chunk has out-of-range samples for bit_depth");
      }
    }
    out_->chunks.transparentColor = color;
  }
  out_->transparencyApplies = true;
  trnsValid_ = true;
  return true;
}

bool Walker::HandleBkgd() {
  const Header& h = out_->header;
  if (h.colorType == 3 && !havePlte_) return Drop("out of place");
  if (bkgdValid_) return Drop("duplicate");
  // One palette index, three 16-bit samples, or one 16-bit gray sample.
  uint32_t expected = h.colorType == 3 ? 1 : (h.colorType & 2) ? 6 : 2;
  if (size_ != expected) return Drop("invalid");
  if (!CrcFinish()) return true;
  Color16 background;
  if (h.colorType == 3) {
    background.index = data_[0];
    if (numPalette_ != 0) {
      // Checked before the palette is read, since the index comes straight from the file. An
      // invalid index drops the chunk but leaves room for a later bKGD.
      if (data_[0] >= numPalette_) {
        ChunkWarn("invalid index");
        return true;
      }
      const std::vector<uint8_t>& palette = *out_->chunks.palette;
      background.red = palette[3 * data_[0]];
      background.green = palette[3 * data_[0] + 1];
      background.blue = palette[3 * data_[0] + 2];
    }
  } else if ((h.colorType & 2) == 0) {
    // The gray sample has 16 bits, so up to depth 8 its high byte must be 0 and its low byte must
    // fit the depth: at depth 4, 15 passes and 16 does not.
    if (h.bitDepth <= 8 && (data_[0] != 0 || data_[1] >= (1u << h.bitDepth))) {
      ChunkWarn("invalid gray level");
      return true;
    }
    // Gray is copied to red, green and blue too, so a reader of the background need not know the
    // colour type.
    background.red = background.green = background.blue = background.gray = Be16(data_);
  } else {
    // Bytes 0, 2 and 4 are the high bytes of the three samples, which have to be 0 up to depth 8.
    if (h.bitDepth <= 8 && (data_[0] != 0 || data_[2] != 0 || data_[4] != 0)) {
      ChunkWarn("invalid color");
      return true;
    }
    background.red = Be16(data_);
    background.green = Be16(data_ + 2);
    background.blue = Be16(data_ + 4);
  }
  out_->chunks.background = background;
  bkgdValid_ = true;
  return true;
}

// png_colorspace_check_gamma: whether a new gamma may be stored.
bool Walker::CheckGamma(int32_t gamma, int from) {
  // `from` is 1 for a gAMA chunk and 2 for sRGB. The test is on the ratio of stored to new: 45455
  // against 45000 gives 101011 and passes, against 50000 it gives 90910 and is a mismatch.
  int32_t test;
  if ((flags_ & kHaveGamma) != 0 &&
      (!MulDiv(&test, gamma_, kFp1, gamma) || GammaSignificant(test))) {
    // On a mismatch sRGB wins over gAMA in whichever order they come: a gAMA after sRGB is
    // refused, an sRGB after gAMA is let through. Both cases warn.
    if ((flags_ & kFromSrgb) != 0 || from == 2) {
      ChunkWarn("gamma value does not match sRGB");
      return from == 2;
    }
    ChunkWarn("gamma value does not match libpng estimate");
    return from == 1;
  }
  return true;
}

// A value out of range or a duplicate invalidates the whole colour space. One that merely
// disagrees with sRGB is left out, and the colour space stands.
void Walker::SetGamma(int32_t gamma) {
  const char* error = nullptr;
  if (gamma < 16 || gamma > 625000000) {
    error = "gamma value out of range";
  } else if ((flags_ & kFromGama) != 0) {
    error = "duplicate";
  } else if ((flags_ & kInvalid) != 0) {
    // Silent, because the fault that set the flag has already been warned about.
    return;
  } else {
    if (CheckGamma(gamma, 1)) {
      gamma_ = gamma;
      flags_ |= kHaveGamma | kFromGama;
    }
    return;
  }
  flags_ |= kInvalid;
  ChunkWarn(error);
}

bool Walker::HandleGama() {
  if (havePlte_) return Drop("out of place");
  if (size_ != 4) return Drop("invalid");
  if (!CrcFinish()) return true;
  uint32_t value = Be32(data_);
  // A value above 31 bits becomes -1, which SetGamma then refuses as out of range; a plain cast
  // could turn it into something else.
  SetGamma(value <= 0x7FFFFFFF ? static_cast<int32_t>(value) : -1);
  return true;
}

bool Walker::HandleSrgb() {
  if (havePlte_) return Drop("out of place");
  if (size_ != 1) return Drop("invalid");
  if (!CrcFinish()) return true;
  if ((flags_ & kInvalid) != 0) return true;
  // The intent may come from an earlier sRGB chunk or from a profile recognised as sRGB. Either
  // way a second source invalidates the colour space.
  if ((flags_ & kHaveIntent) != 0) {
    flags_ |= kInvalid;
    ChunkWarn("too many profiles");
    return true;
  }
  SetSrgb(data_[0]);
  return true;
}

// png_colorspace_set_sRGB: sRGB's gamma, end points and intent, from an
// sRGB chunk or a profile recognised as sRGB.
void Walker::SetSrgb(uint32_t intent) {
  if ((flags_ & kInvalid) != 0) return;
  if (intent >= 4) {
    flags_ |= kInvalid;
    ChunkWarn("invalid sRGB rendering intent");
    return;
  }
  if ((flags_ & kHaveIntent) != 0 && static_cast<uint32_t>(intent_) != intent) {
    flags_ |= kInvalid;
    ChunkWarn("inconsistent rendering intents");
    return;
  }
  if ((flags_ & kFromSrgb) != 0) {
    ChunkWarn("duplicate sRGB information ignored");
    return;
  }
  // sRGB after a differing cHRM only warns and replaces the end points, whereas a differing cHRM
  // after sRGB invalidates the colour space in HandleChrm.
  if ((flags_ & kHaveEndpoints) != 0 && !EndpointsMatch(kSrgbXy, endpoints_, 100)) {
    ChunkWarn("cHRM chunk does not match sRGB");
  }
  // Called for its warning alone: with `from` 2 it returns true, and sRGB's gamma is stored
  // whatever was there.
  CheckGamma(kGammaSrgbInverse, 2);
  intent_ = static_cast<int>(intent);
  flags_ |= kHaveIntent | kHaveEndpoints;
  endpoints_ = kSrgbXy;
  gamma_ = kGammaSrgbInverse;
  flags_ |= kHaveGamma | kMatchesSrgb | kFromSrgb;
}

// libpng's list of the published sRGB profiles (png_sRGB_checks): a profile
// that matches one by MD5 (or has none), length, intent, Adler-32 and CRC-32
// counts as an sRGB chunk.
struct KnownSrgbProfile {
  // An entry with an all-zero md5 describes a profile whose own MD5 field is zero; the field is
  // compared as stored and no MD5 is computed.
  uint32_t adler, crc, length;
  uint32_t md5[4];
  uint32_t intent;
};
constexpr KnownSrgbProfile kKnownSrgbProfiles[] = {
    {0x0a3fd9f6, 0x3b8772b9, 3048, {0x29f83dde, 0xaff255ae, 0x7842fae4, 0xca83390d}, 0},
    {0x4909e5e1, 0x427ebb21, 3052, {0xc95bd637, 0xe95d8a3b, 0x0df38f99, 0xc1320389}, 1},
    {0xfd2144a1, 0x306fd8ae, 60988, {0xfc663378, 0x37e2886b, 0xfd72e983, 0x8228f1b8}, 0},
    {0x209c35d2, 0xbbef7812, 60960, {0x34562abf, 0x994ccd06, 0x6d2c5721, 0xd0d68c5d}, 0},
    {0xa054d762, 0x5d5129ce, 3024, {0, 0, 0, 0}, 1},
    {0xf784f3fb, 0x182ea552, 3144, {0, 0, 0, 0}, 0},
    {0x0398f3fc, 0xf29e526d, 3144, {0, 0, 0, 0}, 1},
};

// Whether `profile` is one of them, and the warning libpng gives about it
// (nullptr for none): the two HP profiles are known to be wrong, the third
// without an MD5 is out of date, and an edited copy of any is not taken.
bool IsKnownSrgbProfile(const std::vector<uint8_t>& profile, const char** warning) {
  *warning = nullptr;
  // The fixed offsets below need at least 132 bytes, which HandleIccp has made sure of.
  const uint8_t* p = profile.data();
  for (size_t i = 0; i < sizeof kKnownSrgbProfiles / sizeof kKnownSrgbProfiles[0]; i++) {
    // The cheap comparisons of header fields come first, so the checksums over the whole profile
    // run only for a likely match.
    const KnownSrgbProfile& known = kKnownSrgbProfiles[i];
    if (Be32(p + 84) != known.md5[0] || Be32(p + 88) != known.md5[1] ||
        Be32(p + 92) != known.md5[2] || Be32(p + 96) != known.md5[3]) {
      continue;
    }
    uint32_t length = Be32(p);
    if (length != known.length || Be32(p + 64) != known.intent) continue;
    // The declared length equals the vector's size, because HandleIccp sizes the profile by that
    // same field.
    uLong adler = adler32(adler32(0, nullptr, 0), p, length);
    uLong crc = crc32(crc32(0, nullptr, 0), p, length);
    // An edited copy of a known profile stops the search.
    if (adler != known.adler || crc != known.crc) {
      *warning = "Not recognizing known sRGB profile that has been edited";
      return false;
    }
    // Depends on the order of the table: entries 5 and 6 are the incorrect ones, and entry 4 is
    // the one left with no MD5. Rows added or moved must keep this true.
    if (i >= 5) {
      *warning = "known incorrect sRGB profile";
    } else if (known.md5[0] == 0) {
      *warning = "out-of-date sRGB profile with no signature";
    }
    // A profile with a warning is still taken as sRGB; the warning does not change the result.
    return true;
  }
  return false;
}

bool Walker::HandleChrm() {
  if (havePlte_) return Drop("out of place");
  if (size_ != 32) return Drop("invalid");
  if (!CrcFinish()) return true;
  int32_t v[8];
  for (int i = 0; i < 8; i++) {
    uint32_t u = Be32(data_ + 4 * i);
    // Values with the top bit set would turn negative. They drop this chunk without invalidating
    // the colour space.
    if (u > 0x7FFFFFFF) {
      ChunkWarn("invalid values");
      return true;
    }
    v[i] = static_cast<int32_t>(u);
  }
  // The chunk's order is white, red, green, blue; Xy wants white last.
  Xy xy = {v[2], v[3], v[4], v[5], v[6], v[7], v[0], v[1]};
  if ((flags_ & kInvalid) != 0) return true;
  if ((flags_ & kFromChrm) != 0) {
    flags_ |= kInvalid;
    ChunkWarn("duplicate");
    return true;
  }
  flags_ |= kFromChrm;
  switch (CheckXy(xy)) {
    case 0:
      break;
    case 1:
      flags_ |= kInvalid;
      ChunkWarn("invalid chromaticities");
      return true;
    // Arithmetic overflow is the one cHRM fault that fails the decode; the others end in a
    // warning.
    default:
      flags_ |= kInvalid;
      return report_->Fail(Failure::kCorrupt, "internal error checking chromaticities");
  }
  // png_colorspace_set_xy_and_XYZ with the cHRM values preferred.
  if ((flags_ & kHaveEndpoints) != 0 && !EndpointsMatch(xy, endpoints_, 100)) {
    flags_ |= kInvalid;
    ChunkWarn("inconsistent chromaticities");
    return true;
  }
  // Where sRGB came first and agrees within 100 units, the file's own values replace the standard
  // ones.
  endpoints_ = xy;
  flags_ |= kHaveEndpoints;
  return true;
}

// iCCP: keyword, NUL, compression method 0, zlib stream of the profile. The
// profile is inflated and its header and tag table checked as libpng checks
// them; a failure drops the colour space chunks (gAMA and sRGB too).
bool Walker::HandleIccp() {
  if (havePlte_) return Drop("out of place");
  if (size_ < 14) return Drop("too short");
  // No warning of its own, since the colour space was already given up; the CRC is still checked.
  if ((flags_ & kInvalid) != 0) return Drop();
  const char* error = nullptr;
  std::string message;
  if ((flags_ & kHaveIntent) != 0) {
    error = "too many profiles";
  } else {
    uint32_t readLength = size_ < 81 ? size_ : 81;
    // Up to 81 bytes are set aside for the keyword, its NUL and the method byte, and at least 11
    // must follow. A chunk under 92 bytes is therefore refused here, even with a short keyword.
    if (size_ - readLength < 11) return Drop("too short");
    uint32_t keywordLength = 0;
    // Stops at the NUL or after 80 bytes, so a result of 80 means no NUL within the longest
    // allowed keyword of 79.
    while (keywordLength < 80 && keywordLength < readLength && data_[keywordLength] != 0) {
      keywordLength++;
    }
    if (keywordLength < 1 || keywordLength > 79) {
      error = "bad keyword";
    } else if (!(keywordLength + 1 < readLength && data_[keywordLength + 1] == 0)) {
      error = "bad compression method";
    } else {
      std::string name(reinterpret_cast<const char*>(data_), keywordLength);
      // Skips the NUL and the method byte. With the 92-byte minimum and a keyword of at most 79,
      // at least 11 bytes of stream remain.
      const uint8_t* stream = data_ + keywordLength + 2;
      size_t streamLength = size_ - keywordLength - 2;
      z_stream z{};
      // Window bits of 0 tell zlib to take the window size from the stream's own header.
      if (inflateInit2(&z, 0) != Z_OK) return report_->Fail(Failure::kMemory, "out of memory");
      // The stream ends on every way out, the std::bad_alloc of the
      // profile's allocation included.
      struct InflateEnd {
        z_stream* z;
        ~InflateEnd() { inflateEnd(z); }
      } end{&z};
      // The 128-byte ICC header plus the 4-byte tag count, inflated alone so that the declared
      // length can be judged before that much memory is allocated.
      uint8_t header[132];
      z.next_in = const_cast<Bytef*>(stream);
      z.avail_in = static_cast<uInt>(streamLength);
      z.next_out = header;
      z.avail_out = sizeof header;
      // The high four bits of the first byte give the window size, and over 7 means more than 32
      // KB. A usual first byte of 0x78 has 7 and passes.
      int ret = (stream[0] >> 4) > 7 ? Z_DATA_ERROR : Z_OK;
      const char* zmsg = ret != Z_OK ? "invalid window size (libpng)" : nullptr;
      while (ret == Z_OK && z.avail_out > 0) {
        ret = inflate(&z, Z_NO_FLUSH);
        if (ret == Z_OK && z.avail_in == 0) break;
      }
      if (zmsg == nullptr && z.msg != nullptr) zmsg = z.msg;
      // Puts the offending value in hex: a declared length of 100 in a profile named x gives
      // "profile 'x': 64h: too short". A message that is not empty also serves as the failure sign
      // below.
      auto profileError = [&](uint32_t value, const char* reason) {
        char number[16];
        std::snprintf(number, sizeof number, "%X", value);
        message = "profile '" + name + "': " + number + "h: " + reason;
      };
      std::vector<uint8_t> profile;
      // Fewer than 132 bytes came out; zlib's own message is preferred where there is one.
      if (z.avail_out != 0) {
        error = zmsg != nullptr
                    ? zmsg
                    : (ret == Z_STREAM_END ? "unexpected end of LZ stream" : "truncated");
      } else {
        uint32_t profileLength = Be32(header);
        uint32_t tagCount = Be32(header + 128);
        uint32_t intent = Be32(header + 64);
        uint32_t colorSpace = Be32(header + 16);
        uint32_t profileClass = Be32(header + 12);
        if (profileLength < 132) {
          profileError(profileLength, "too short");
        } else if (profileLength > kChunkMallocMax) {
          profileError(profileLength, "exceeds application limits");
        } else if (header[8] > 3 && (profileLength & 3) != 0) {
          profileError(profileLength, "invalid length");
        } else if (tagCount > (profileLength - 132) / 12) {
          // Each tag entry takes 12 bytes, so a profile of 3144 bytes has room for (3144 - 132) /
          // 12 = 251. The bound also keeps 12 * tagCount below from wrapping.
          profileError(tagCount, "tag count too large");
        } else if (intent >= 0xFFFF) {
          profileError(intent, "invalid rendering intent");
        } else if (Be32(header + 36) != 0x61637370) {
          profileError(Be32(header + 36), "invalid signature");
        } else if (colorSpace == 0x52474220 && (out_->header.colorType & 2) == 0) {
          profileError(colorSpace, "RGB color space not permitted on grayscale PNG");
        } else if (colorSpace == 0x47524159 && (out_->header.colorType & 2) != 0) {
          profileError(colorSpace, "Gray color space not permitted on RGB PNG");
        } else if (colorSpace != 0x52474220 && colorSpace != 0x47524159) {
          profileError(colorSpace, "invalid ICC profile color space");
        } else if (profileClass == 0x61627374) {
          profileError(profileClass, "invalid embedded Abstract ICC profile");
        } else if (profileClass == 0x6C696E6B) {
          profileError(profileClass, "unexpected DeviceLink ICC profile class");
        } else if (Be32(header + 20) != 0x58595A20 && Be32(header + 20) != 0x4C616220) {
          profileError(Be32(header + 20), "unexpected ICC PCS encoding");
        } else {
          profile.assign(header, header + 132);
          // Sized by a value from the file, which the checks above have limited to 132 up to
          // kChunkMallocMax.
          profile.resize(profileLength);
          z.next_out = profile.data() + 132;
          z.avail_out = profileLength - 132;
          // Carries on with the same stream into the rest of the profile, and stops when it is
          // full, the input runs out or zlib reports an error or the end.
          while (ret == Z_OK && z.avail_out > 0) {
            if (z.avail_in == 0) break;
            ret = inflate(&z, Z_NO_FLUSH);
          }
          if (z.msg != nullptr) zmsg = z.msg;
          const uint8_t* tag = profile.data() + 132;
          // The output left over must be no more than what follows the tag table, meaning that the
          // table itself was inflated in full.
          bool tagsOk = z.avail_out <= profileLength - 132 - 12 * tagCount;
          if (!tagsOk) {
            error = zmsg != nullptr ? zmsg : "truncated";
          } else {
            for (uint32_t i = 0; i < tagCount && message.empty(); i++, tag += 12) {
              uint32_t start = Be32(tag + 4);
              uint32_t length = Be32(tag + 8);
              // Written as a subtraction so that start + length cannot wrap. In a profile of 3144
              // bytes, a tag at 3000 may hold 144 bytes; 200 is refused.
              if (start > profileLength || length > profileLength - start) {
                profileError(Be32(tag), "ICC profile tag outside profile");
              }
            }
            if (message.empty()) {
              if (z.avail_out != 0) {
                error = zmsg != nullptr ? zmsg : "truncated";
              } else {
                // The whole profile is in: libpng keeps it without looking
                // for the stream's end, and checks the CRC only afterwards,
                // keeping the profile whatever the CRC says.
                CrcFinish();
                const char* srgbWarning;
                const bool srgb = IsKnownSrgbProfile(profile, &srgbWarning);
                if (srgbWarning != nullptr) ChunkWarn(srgbWarning);
                // This can itself invalidate the colour space, for instance on a bad intent. The
                // profile is stored below regardless, and SyncColorSpace then takes it out again.
                if (srgb) SetSrgb(Be32(profile.data() + 64));
                out_->chunks.iccName = std::move(name);
                out_->chunks.iccProfile = std::move(profile);
                iccValid_ = true;
                return true;
              }
            }
          }
        }
      }
    }
  }
  // Faults found from the profile count onwards meet here: the CRC warning comes first, then the
  // colour space is marked invalid, then the reason is given.
  CrcFinish();
  flags_ |= kInvalid;
  if (error != nullptr) ChunkWarn(error);
  if (!message.empty()) report_->Warn(Label(message.c_str()));
  return true;
}

// Both chunks are two 4-byte values and a unit byte, so one body serves them; `valid` is a
// reference, so setting it below marks the right one.
bool Walker::HandlePhysOrOffs(bool phys) {
  bool& valid = phys ? physValid_ : offsValid_;
  if (valid) return Drop("duplicate");
  if (size_ != 9) return Drop("invalid");
  if (!CrcFinish()) return true;
  Pair pair;
  if (phys) {
    pair.x = Be32(data_);
    pair.y = Be32(data_ + 4);
  } else {
    // Offsets may be negative, so 0xFFFFFFFF passes through int32_t and becomes -1; the pHYs
    // values stay unsigned.
    pair.x = static_cast<int32_t>(Be32(data_));
    pair.y = static_cast<int32_t>(Be32(data_ + 4));
  }
  pair.unit = data_[8];
  (phys ? out_->chunks.density : out_->chunks.offset) = pair;
  valid = true;
  return true;
}

bool Walker::HandleTime() {
  if (timeValid_) return Drop("duplicate");
  if (size_ != 7) return Drop("invalid");
  if (!CrcFinish()) return true;
  Time t;
  t.year = Be16(data_);
  t.month = data_[2];
  t.day = data_[3];
  t.hour = data_[4];
  t.minute = data_[5];
  t.second = data_[6];
  // The day is checked against 31 whatever the month, and second 60 allows for a leap second. A
  // refused time leaves timeValid_ unset, so a later tIME can still be used.
  if (t.month == 0 || t.month > 12 || t.day == 0 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 60) {
    report_->Warn("Ignoring invalid time value");
    return true;
  }
  out_->chunks.time = t;
  timeValid_ = true;
  return true;
}

// Text chunks reach the libpng path through its unknown-chunk machinery: with
// text wanted libpng caches the chunk (at most kChunkMallocMax bytes) and
// hands it over even when its CRC is wrong, after the warning; without,
// it checks the CRC and drops it. No IHDR is needed before them either way.
bool Walker::HandleText() {
  // The CRC is still checked when text is not wanted, so the warnings for a damaged chunk do not
  // depend on readText.
  if (!readText_) return Drop();
  if (size_ > kChunkMallocMax) return Drop("unknown chunk exceeds memory limits");
  // The result is ignored on purpose: a wrong CRC warns, and the text is read all the same.
  CrcFinish();
  const char* warning;
  // Running out of memory for text costs that text and a warning, not the image.
  try {
    warning = ReadTextChunk(type_, data_, size_, &out_->text, &out_->textBytes);
  } catch (const std::bad_alloc&) {
    warning = "out of memory for text, skipped";
  }
  if (warning != nullptr) ChunkWarn(warning);
  return true;
}

// Chunks libpng parses but the image does not report (eXIf, hIST, pCAL,
// sCAL, sBIT, sPLT): each wants IHDR first (PreCheck); beyond that their
// faults are only warnings.
bool Walker::HandleSkipped() { return Drop(); }

bool Walker::HandleUnknown() {
  // A critical chunk's CRC error comes before its being unknown.
  if (!CrcFinish() && Critical()) return false;
  // Only a warning, and only when text is wanted; an ancillary chunk is dropped either way.
  if (readText_ && size_ > kChunkMallocMax) ChunkWarn("unknown chunk exceeds memory limits");
  // An unknown critical chunk ends the decode because the image cannot be shown correctly without
  // understanding it.
  if (Critical()) return ChunkFail("unhandled critical chunk");
  return true;
}

// What png_get_gAMA_fixed, png_get_sRGB and png_get_iCCP then answer: the
// gamma whenever one was stored (even in a colour space found inconsistent
// later), sRGB and the profile only while the colour space stands.
void Walker::SyncColorSpace() {
  Chunks& c = out_->chunks;
  if ((flags_ & kHaveGamma) != 0) c.gamma = gamma_;
  if ((flags_ & kInvalid) != 0) {
    // Also undoes a profile that was stored before a later chunk made the colour space invalid.
    iccValid_ = false;
    c.iccName.reset();
    c.iccProfile.clear();
    return;
  }
  if ((flags_ & kMatchesSrgb) != 0) c.srgbIntent = intent_;
}

}  // namespace

// Accepts ASCII letters alone, by the same test ChunkLabel uses to choose which bytes to bracket.
bool ValidChunkType(const uint8_t* type) {
  for (int i = 0; i < 4; i++) {
    int c = type[i];
    if (c < 65 || c > 122 || (c > 90 && c < 97)) return false;
  }
  return true;
}

// Lists chunks up to and including IEND and ignores whatever follows it. On failure `out` still
// holds the chunks found before the fault.
bool ListChunks(const uint8_t* bytes, size_t length, std::vector<ChunkView>* out,
                std::string* error) {
  out->clear();
  if (!HasPngSignature(bytes, length)) {
    *error = "Not a PNG file";
    return false;
  }
  ChunkWalker walker(bytes, length);
  ChunkView chunk;
  while (walker.Next(&chunk)) {
    // Tested before the chunk is added, so a listed chunk has four letters for its type.
    if (!ValidChunkType(chunk.type)) {
      *error = ChunkLabel(chunk.type) + ": invalid chunk type";
      return false;
    }
    out->push_back(chunk);
    if (chunk.name == kIend) return true;
  }
  // The walker stops without IEND for one of three reasons: a length out of range, an end exactly
  // on a chunk boundary, or a chunk cut short.
  if (walker.BadLength()) {
    *error = "PNG unsigned integer out of range";
  } else {
    *error = walker.Offset() == length ? "no IEND chunk" : kTruncated;
  }
  return false;
}

// Clears `out` first, so nothing from an earlier walk survives a failure. True means that the
// first IDAT was reached; the chunks after it are not looked at.
bool WalkChunks(const uint8_t* bytes, size_t length, bool readText, WalkResult* out,
                Report* report) {
  *out = WalkResult{};
  if (!HasPngSignature(bytes, length)) {
    return report->Fail(Failure::kSignature, "Not a PNG file");
  }
  Walker walker(bytes, length, readText, out, report);
  return walker.Run();
}

// Gives one piece of image data per call, either from a frame's list or from consecutive IDAT
// chunks in the file. False means the end, and for a file damaged_ tells whether a fault caused
// it.
bool DataChunks::Next(const uint8_t** data, uint32_t* size) {
  if (source_.pieces != nullptr) {
    if (next_ == source_.count) return false;
    *data = source_.pieces[next_].data;
    *size = source_.pieces[next_++].length;
    return true;
  }
  ChunkView chunk;
  const ChunkHead head = ReadChunkHead(source_.bytes, source_.length, at_, &chunk);
  // The type is read from the bytes themselves because it has to be known even when the length is
  // bad: a faulty IDAT is damage, while any other chunk just ends the data.
  if (head == ChunkHead::kNoHeader || Be32(source_.bytes + at_ + 4) != kIdat) return false;
  // The fit is tested before the CRC, which lies after the data. at_ does not move, so a further
  // call stops at the same chunk.
  if (head == ChunkHead::kBadLength || !ChunkFits(source_.length, chunk) || !chunk.CrcOk()) {
    damaged_ = true;
    return false;
  }
  *data = chunk.data;
  *size = chunk.length;
  at_ += size_t{chunk.length} + 12;
  return true;
}

// Feeds a frame through the same checks as a file by setting out its chunks in file order: IHDR,
// PLTE and tRNS if given, then IDAT or IEND.
bool WalkFrameChunks(const FrameImage& frame, WalkResult* out, Report* report) {
  *out = WalkResult{};
  // The frame's IHDR as a chunk of its own: type, data and CRC in a row.
  uint8_t header[4 + 13 + 4];
  std::memcpy(header, "IHDR", 4);
  std::memcpy(header + 4, frame.header, 13);
  // A PNG CRC covers the type and the data but not the length, hence 4 + 13 bytes. It has to be
  // right, or HandleIhdr would fail the frame.
  const uint32_t crc = libdeflate_crc32(0, header, 4 + 13);
  // Written most significant byte first, as PNG stores it, straight after the 17 bytes it covers.
  for (int i = 0; i < 4; i++) header[17 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  static const uint8_t kIdatType[4] = {'I', 'D', 'A', 'T'};
  static const uint8_t kIendType[4] = {'I', 'E', 'N', 'D'};
  // Four is the most that can be needed: IHDR, palette, transparency and the closing IDAT or IEND.
  ChunkView chunks[4];
  size_t count = 0;
  chunks[count].name = ChunkName("IHDR");
  chunks[count].type = header;
  chunks[count].data = header + 4;
  chunks[count++].length = 13;
  if (frame.palette != nullptr) chunks[count++] = *frame.palette;
  if (frame.transparency != nullptr) chunks[count++] = *frame.transparency;
  // A frame without data would have IEND next.
  chunks[count].name = frame.count > 0 ? kIdat : kIend;
  // The last chunk has no data pointer: Handle returns at IDAT and PreCheck fails at IEND, both
  // before data would be read. IEND thus makes a frame without data fail as "out of place".
  chunks[count].type = frame.count > 0 ? kIdatType : kIendType;
  chunks[count++].length = frame.count > 0 ? frame.pieces[0].length : 0;
  // Without a buffer, this Walker must be driven through Visit and not Run. Text is off because a
  // frame brings none.
  Walker walker(nullptr, 0, false, out, report);
  for (size_t i = 0; i < count; i++) {
    bool atData = false;
    if (!walker.Visit(chunks[i], &atData)) return false;
    if (atData) return true;
  }
  return true;
}

}  // namespace engine
}  // namespace pngmill
