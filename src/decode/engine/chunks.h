// chunks: the chunk walk of the decode engine, from the signature to the
// first IDAT, with the checks and the benign-error behaviour of libpng 1.6's
// sequential reader (png_read_info), so that the engine accepts, refuses and
// reports exactly what the libpng path does.
//
// A chunk is a 4-byte big-endian length (at most 2^31-1), a 4-byte type of
// ASCII letters, the data and a CRC-32 of type and data. Bit 5 of the first
// type byte set means ancillary: the decoder may skip such a chunk; clear
// means critical: one it does not know refuses the file.
//
// IHDR (first, 13 bytes): width, height (1 to 1,000,000 each, libpng's
//   default limits), bit depth, colour type (grey 0: 1-16 bits; RGB 2: 8, 16;
//   palette 3: 1-8; grey + alpha 4 and RGBA 6: 8, 16), compression 0, filter
//   0, interlace 0 or 1 (Adam7). A CRC error here refuses the file.
// PLTE: 1 to 256 RGB triples, required before IDAT for palette images; more
//   entries than the depth can index are dropped; ignored in grey images.
// tRNS: after PLTE; per-entry alphas (palette), one 16-bit grey level or RGB
//   triple; refused (warning) with an alpha channel.
// gAMA, sRGB, cHRM, iCCP: the colour space. All before PLTE. Their
//   consistency rules follow libpng's: a conflict (two cHRM, sRGB and iCCP,
//   cHRM far from sRGB's end points after sRGB, a gamma out of range) makes
//   libpng drop gAMA, sRGB and iCCP together.
// bKGD, pHYs, oFFs, tIME: one each, parsed and range-checked as libpng does.
// tEXt, zTXt, iTXt: see text.cc; kept only when asked for.
// Any ancillary chunk whose CRC is wrong is dropped with a warning ("CRC
// error"); a damaged critical chunk refuses the file.
#ifndef PNGMILL_DECODE_ENGINE_CHUNKS_H_
#define PNGMILL_DECODE_ENGINE_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/chunk_walk.h"

namespace pngmill {
namespace engine {

// How a decode failed: the same four kinds as the libpng path.
enum class Failure : uint8_t {
  kNone = 0,
  kSignature,  // no PNG signature
  kCorrupt,    // the file breaks a rule that libpng refuses
  kTooLarge,   // width or height over 1,000,000, or the pixels over 0x3FFFFFFF bytes
  kMemory,     // an allocation failed
};

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;
  uint8_t interlace = 0;
  uint8_t channels = 0;   // 1 grey, palette; 2 grey + alpha; 3 RGB; 4 RGBA
  uint64_t rowBytes = 0;  // ceil(width * bitDepth * channels / 8)
};

struct Color16 {
  uint8_t index = 0;
  uint16_t red = 0;
  uint16_t green = 0;
  uint16_t blue = 0;
  uint16_t gray = 0;
};

struct Pair {
  int64_t x = 0;
  int64_t y = 0;
  int unit = 0;
};

struct Time {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
};

// The chunks before IDAT, as the libpng path reports them.
struct Chunks {
  std::optional<std::vector<uint8_t>> palette;        // PLTE, 3 bytes an entry
  std::optional<std::vector<uint8_t>> paletteAlphas;  // tRNS of a palette image
  std::optional<Color16> transparentColor;            // tRNS of a grey or RGB image
  std::optional<int32_t> gamma;                       // gAMA * 100000 (45455 for sRGB)
  std::optional<int> srgbIntent;
  std::optional<Color16> background;  // bKGD: index, gray or RGB
  std::optional<Pair> density;        // pHYs
  std::optional<Pair> offset;         // oFFs, signed
  std::optional<Time> time;
  std::optional<std::string> iccName;
  std::vector<uint8_t> iccProfile;  // with iccName
};

struct TextChunk {
  std::string keyword;            // Latin-1 (all three chunk types)
  std::string text;               // Latin-1 (tEXt, zTXt) or UTF-8 (iTXt)
  std::string language;           // iTXt only
  std::string translatedKeyword;  // iTXt only, UTF-8
  bool compressed = false;
  bool utf8 = false;  // an iTXt chunk
};

// The text reader's limits per decode, the libpng path's: every byte of text
// kept and every byte inflated counts against kMaxTextBytes; at most
// kMaxTextChunks chunks are kept.
constexpr size_t kMaxTextBytes = size_t{16} << 20;
constexpr size_t kMaxTextChunks = 1000;
// libpng's PNG_USER_CHUNK_MALLOC_MAX: a chunk it would cache above this is
// skipped ("chunk data is too large", "unknown chunk exceeds memory limits").
constexpr uint32_t kChunkMallocMax = 8000000;
// At most this many warnings are kept, each at most kMaxMessageLength bytes.
constexpr size_t kMaxWarnings = 256;
constexpr size_t kMaxMessageLength = 200;

// Messages and warnings of one decode, and its failure.
struct Report {
  Failure failure = Failure::kNone;
  std::string error;  // libpng's words for the failure
  std::vector<std::string> warnings;
  size_t droppedWarnings = 0;

  void Warn(std::string message);
  // Records the failure; returns false, for `return report->Fail(...)`.
  bool Fail(Failure kind, std::string message);
};

// Where the walk stopped: the header, the chunks and the offset of the first
// IDAT chunk's length field.
struct WalkResult {
  Header header;
  Chunks chunks;
  std::vector<TextChunk> text;
  size_t textBytes = 0;
  // Whether the RGBA formats turn tRNS into alpha (an RGB image's tRNS
  // followed by a PLTE stays reported but is not applied, as in libpng).
  bool transparencyApplies = false;
  size_t firstIdat = 0;
  uint32_t firstIdatLength = 0;
};

// Walks the chunks of `bytes` up to the first IDAT. False, with the failure
// in `report`, where libpng's png_read_info fails.
bool WalkChunks(const uint8_t* bytes, size_t length, bool readText, WalkResult* out,
                Report* report);

// The data of one chunk that holds image data: an IDAT's, or an fdAT's
// after its sequence number.
struct DataPiece {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// An animation frame read where it lies in the file, as the still image of
// an IHDR with `header` as its data, the file's PLTE and tRNS, the frame's
// data pieces as IDAT chunks in turn, and IEND would be read. Every chunk
// is whole with a good CRC (the animation's walk checked them), so only the
// pieces' boundaries and contents remain to decide.
struct FrameImage {
  uint8_t header[13] = {};
  const ChunkView* palette = nullptr;       // a chunk of the file, or none
  const ChunkView* transparency = nullptr;  // the same for tRNS
  const DataPiece* pieces = nullptr;
  uint32_t count = 0;
};

// WalkChunks over such an image's chunks: the same checks and warnings.
// WalkResult::firstIdat is 0 then (there is no file offset).
bool WalkFrameChunks(const FrameImage& frame, WalkResult* out, Report* report);

// Where a decode's image data lies: a file's consecutive IDAT chunks from
// the one whose length field is at `firstIdat`, read as they come (any of
// them may be cut short or damaged), or a frame's pieces (`pieces` set),
// each whole with a good CRC and followed by the end of the image data.
struct ImageData {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  size_t firstIdat = 0;
  const DataPiece* pieces = nullptr;
  uint32_t count = 0;
};

// The chunks of the image data one at a time, as long as each is whole with
// a good CRC: the input of the inflaters that take only such files.
class DataChunks {
 public:
  explicit DataChunks(const ImageData& source) : source_(source), at_(source.firstIdat) {}

  // The next chunk's data; false past the last one or at a damaged one.
  bool Next(const uint8_t** data, uint32_t* size);
  // Whether the walk stopped at a damaged chunk.
  bool damaged() const { return damaged_; }

 private:
  ImageData source_;
  size_t at_;
  uint32_t next_ = 0;
  bool damaged_ = false;
};

// Whether the four bytes at `type` are ASCII letters, as chunk types must be.
bool ValidChunkType(const uint8_t* type);

// One chunk in a file (chunk_walk.h).
using ::pngmill::ChunkView;

// Every chunk of a whole file in file order, from the one after the
// signature to IEND (anything after IEND is not looked at). False, with the
// reason in *error, for a missing signature, a length over 2^31-1, a type
// that is not four letters, a chunk cut short, or no IEND.
bool ListChunks(const uint8_t* bytes, size_t length, std::vector<ChunkView>* out,
                std::string* error);

// The chunk name as libpng prints it, letters kept and other bytes as [XX].
std::string ChunkLabel(const uint8_t* type);
// The format's readers and constants.
using ::pngmill::Be16;
using ::pngmill::Be32;
using ::pngmill::ChunkName;
using ::pngmill::kIdat;
using ::pngmill::kIend;
using ::pngmill::kMaxChunkLength;

// Reads the text chunk `type` (tEXt, zTXt or iTXt) into `text`; returns
// nullptr when it was kept, else the warning (text.cc).
const char* ReadTextChunk(const uint8_t* type, const uint8_t* data, size_t size,
                          std::vector<TextChunk>* text, size_t* textBytes);

}  // namespace engine
}  // namespace pngmill

#endif  // PNGMILL_DECODE_ENGINE_CHUNKS_H_
