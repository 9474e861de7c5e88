// apng: animated PNG on top of the still-image cores, engine-free.
//
// An animated PNG is a PNG whose chunks also describe a sequence of frames
// on a canvas of the IHDR's size:
//   acTL  before the first IDAT: num_frames (frames in the file, at least
//         1) and num_plays (0 loops forever).
//   fcTL  one per frame: sequence number, width, height, x and y offset of
//         the frame's region on the canvas, delay numerator and denominator
//         (seconds; a denominator of 0 means 100), dispose op (0 none, 1
//         background, 2 previous) and blend op (0 source, 1 over).
//   fdAT  a frame's image data: sequence number, then what an IDAT would
//         hold for an image of the frame's width and height in the file's
//         bit depth, colour type and interlace method.
// An fcTL before the IDATs makes the default image (the IDATs) the first
// frame; its region must then be the whole canvas. Otherwise the default
// image is only the still picture for decoders without animation, and the
// frames are the fcTL + fdAT groups after it. fcTL and fdAT chunks share one
// sequence, numbered from 0 without gaps in file order.
//
// Each frame is read as the still image it stands for (the signature, an
// IHDR with the frame's size, the file's PLTE and tRNS, its data as IDAT
// chunks, IEND), so every check and transform of still images applies to
// frames alike. The module's own engine reads it where it lies in the file
// (engine::FastDecodeFrame: the header, PLTE and tRNS as chunks of the file,
// the fdAT data after each sequence number straight into the inflater), and
// its answer on such an image is libpng's; only a frame the engine fails or
// warns on is made into that image in memory and goes through DecodePng,
// whose words are then the frame's.
//
// Composition follows the format's rules on a canvas of 8-bit RGBA (16-bit
// RGBA for 16-bit files) that starts fully transparent black. One working
// canvas holds the state before each frame. A frame disposed to none is
// drawn there by its blend op and the canvas copied out as the frame; any
// other frame is drawn on a copy of the canvas, which is the frame, and the
// canvas then has the region cleared (background) or keeps it as it was
// (previous), so nothing is saved aside. The last
// frame of the animation is drawn on the working canvas itself, which is
// then that frame's pixels: a call holds the frames it returns and little
// more. A first frame that asks for previous is disposed as background.
//
// EncodeAnimation (apng_write.cc) writes such files: each frame's image data
// is what the still-image encoders make for its region (libpng's writer, or
// the fast engine's strips), wrapped as fdAT.
#ifndef PNGMILL_APNG_APNG_H_
#define PNGMILL_APNG_APNG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/png_read.h"
#include "encode/png_write.h"

namespace pngmill {

// Why an animation is refused (the reasons of ERR_PNG_APNG).
extern const char kApngNotAnimated[];
extern const char kApngBadChunk[];
extern const char kApngBadCrc[];
extern const char kApngNoIhdr[];
extern const char kApngBadAcTL[];
extern const char kApngLateAcTL[];
extern const char kApngBadFcTL[];
extern const char kApngBadFdAT[];
extern const char kApngSequence[];
extern const char kApngRegion[];
extern const char kApngDefaultRegion[];
extern const char kApngOps[];
extern const char kApngFcTLBetweenIdat[];
extern const char kApngFrameWithoutData[];
extern const char kApngFrameCount[];
extern const char kApngNoIdat[];
extern const char kApngBadCanvas[];  // the resume canvas of a later call
extern const char kApngBadResume[];  // the resume position of a later call
// Other failures of DecodeFrames.
extern const char kFramesTooLarge[];
extern const char kFramesOutOfMemory[];

// A byte range of the input.
struct ByteRange {
  size_t offset;
  size_t length;
};

struct FrameControl {
  uint32_t sequence = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint16_t delayNumerator = 0;
  uint16_t delayDenominator = 0;
  uint8_t dispose = 0;  // 0 none, 1 background, 2 previous
  uint8_t blend = 0;    // 0 source, 1 over
};

struct FrameLocation {
  FrameControl control;
  size_t controlOffset = 0;     // of its fcTL chunk
  bool isDefaultImage = false;  // its data is the IDATs
  std::vector<ByteRange> data;  // fdAT contents after the sequence number
};

// Where a walk that stopped before frame `frame` goes on: the offsets of that
// frame's fcTL chunk and of the chunks before the frames that every frame
// needs (acTL, PLTE, tRNS; 0 for none), as a scan of the whole file found
// them. Each is checked again (type, length, CRC) when it is used, so a
// position that does not fit the file is refused, never trusted.
struct FramesResume {
  uint32_t frame = 0;  // 0: none, walk the whole file
  uint32_t sequence = 0;
  size_t offset = 0;
  size_t acTL = 0;
  size_t palette = 0;
  size_t transparency = 0;
  bool defaultIsFrame = false;
  // A keyed digest of the fields above and of the fcTL chunk's CRC, made
  // with a secret of this process: the frame a position names cannot be
  // checked against its index from the chunks alone, so only positions this
  // process gave out are taken.
  uint64_t check = 0;
};

// What ScanAnimation finds. Memory is bounded by the input: every frame
// needs an fcTL of 38 bytes and at least one fdAT in the file, whatever
// acTL claims.
struct AnimationScan {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;
  uint8_t interlace = 0;
  uint32_t numFrames = 0;  // acTL
  uint32_t numPlays = 0;
  bool defaultIsFrame = false;
  ByteRange palette{0, 0};       // PLTE data (length 0: none)
  ByteRange transparency{0, 0};  // tRNS data
  bool hasTransparency = false;
  std::vector<ByteRange> idat;
  // The frames from firstFrame on: all of them after a whole walk, those a
  // resumed walk was asked for otherwise.
  uint32_t firstFrame = 0;
  std::vector<FrameLocation> frames;
  size_t acTLOffset = 0;  // chunk offsets, for FramesResume
  size_t paletteOffset = 0;
  size_t transparencyOffset = 0;
  // The fcTL a resumed walk stopped at (offset 0: it did not stop early).
  size_t stopOffset = 0;
  uint32_t stopSequence = 0;
};

// Walks every chunk of the file (each CRC checked) and checks the animation
// chunks and their order. Returns nullptr for a valid animation, else the
// reason (kApngNotAnimated when there is no acTL before the image data).
// With a `resume` position (frame > 0) the walk starts at that frame's fcTL
// instead and stops after `count` frames (the whole file was walked by the
// call that gave the position), so that stepping through the frames walks
// the file about twice in all, not once per frame. May throw std::bad_alloc.
const char* ScanAnimation(const uint8_t* bytes, size_t length, AnimationScan* scan,
                          const FramesResume& resume = FramesResume{}, uint32_t count = 0xFFFFFFFF);

// How DecodeFrames failed.
enum class FramesFailure : uint8_t { kNone, kSignature, kApng, kCorrupt, kTooLarge, kMemory };

struct FramesOptions {
  bool compose = false;  // full canvases in RGBA; else each frame's own raw rows
  uint32_t start = 0;    // first frame to return
  uint32_t count = 0xFFFFFFFF;
  // Stop before the frame whose pixels would take the output of this call
  // past kMaxPixelBytes (at least one frame is returned); otherwise such a
  // call fails with kFramesTooLarge.
  bool partial = false;
  // The canvas after the disposal of frame start - 1, as a call that ended
  // there returned it (compose with start > 0; empty: decode from frame 0).
  // It is the working canvas of this call, updated in place: afterwards it
  // holds the canvas after the disposal of the last frame returned.
  uint8_t* canvas = nullptr;
  size_t canvasLength = 0;
  // Where the walk of a call that returned frame start - 1 stopped
  // (FramesResult::resume of that call); frame 0: walk the whole file.
  FramesResume resume;
  // false: every frame through DecodePng (the reference the engine route is
  // compared with).
  bool useEngine = true;
};

struct DecodedFrame {
  FrameControl control;
  bool isDefaultImage = false;
  // The pixels, from malloc (the frame's own rows, or the composed canvas).
  uint8_t* pixels = nullptr;
  size_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;
  uint8_t channels = 0;
  size_t rowBytes = 0;
};

struct FramesResult {
  FramesFailure failure = FramesFailure::kNone;
  std::string reason;
  AnimationScan scan;
  std::vector<DecodedFrame> frames;
  // compose, when frames follow the last one returned: the canvas after its
  // disposal, for the next call. Either FramesOptions::canvas itself or a
  // malloc'd block of this result's (ownsCanvas). A call that ends with the
  // animation's last frame makes no such canvas: its working canvas is that
  // frame's pixels.
  uint8_t* canvas = nullptr;
  size_t canvasSize = 0;
  bool ownsCanvas = false;
  // Where a next call goes on after the frames returned (frame 0: there are
  // no more).
  FramesResume resume;
  // PLTE and tRNS as stored, which raw palette frames need to be read.
  std::vector<uint8_t> palette;
  std::vector<uint8_t> transparency;
  bool hasTransparency = false;
  std::vector<std::string> warnings;

  FramesResult() = default;
  FramesResult(const FramesResult&) = delete;
  FramesResult& operator=(const FramesResult&) = delete;
  ~FramesResult();
};

// Scans and decodes the frames that `options` ask for. Returns false with
// result->failure and result->reason set; the frames decoded so far are
// freed then. Never throws.
bool DecodeFrames(const uint8_t* bytes, size_t length, const FramesOptions& options,
                  FramesResult* result);

// The composition rules on one canvas of `bytesPerPixel` 4 (8-bit RGBA) or
// 8 (16-bit RGBA, big-endian). `frame` holds the frame's region as rows of
// control.width pixels in the same layout.
void BlendFrame(uint8_t* canvas, uint32_t canvasWidth, int bytesPerPixel, const uint8_t* frame,
                const FrameControl& control);

// One frame of an animation to write: `data` holds its rows in the
// animation's format (height rows of `stride` bytes).
struct AnimationFrameInput {
  const uint8_t* data = nullptr;
  size_t length = 0;
  int64_t stride = -1;
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t delayNumerator = 0;
  int64_t delayDenominator = 0;
  int64_t dispose = 0;
  int64_t blend = 0;
};

struct AnimationInput {
  // The canvas (width, height), the format, the encoder's settings and the
  // chunks of the file; stride is ignored.
  EncodeOptions options;
  int64_t loops = 0;
  std::vector<AnimationFrameInput> frames;
  // The default image when it is not the first frame (canvas-sized rows).
  bool hasDefaultImage = false;
  const uint8_t* defaultData = nullptr;
  size_t defaultLength = 0;
  int64_t defaultStride = -1;
};

// Checks everything EncodeAnimation would refuse before writing; nullptr or
// the message, with its kind.
const char* CheckAnimation(const AnimationInput& input, EncodeFault* fault);

// Writes the animated PNG with the engine of input.options: the fast
// engine's strips of all frames on up to `threads` threads (this one
// included). Throws EncodeError.
PngBytes EncodeAnimation(const AnimationInput& input, unsigned threads = 1);

}  // namespace pngmill

#endif  // PNGMILL_APNG_APNG_H_
