// sources: src/apng/apng.cc src/apng/apng_write.cc src/encode/fast_png.cc src/encode/strips.cc src/encode/strip_coder.cc src/encode/filter.cc src/encode/filter_neon.cc src/encode/cpus.cc src/decode/engine/chunks.cc src/decode/engine/fast_read.cc src/decode/engine/overlap.cc src/decode/engine/whole_inflate.cc src/decode/engine/parallel.cc src/decode/engine/unfilter.cc src/decode/engine/unfilter_neon.cc src/decode/png_read.cc src/decode/png_text.cc src/decode/engine/text.cc src/encode/png_write.cc
//
// Scans and decodes arbitrary bytes as an animated PNG with DecodeFrames. The
// input's last byte picks the options (the whole input is still the file):
//   bit 0     recompute the chunk CRCs first, so that mutations get past the
//             CRC checks into the animation rules and the frames' data
//   bit 1     compose
//   bit 2     partial
//   bits 3-4  start: 0 to 3
//   bit 5     count 1 (else all)
//   bit 6     decode again one frame per call, carrying the canvas and the
//             position where the walk stopped, and compare with the frames
//             of one call
//   bit 7     write the raw frames back with EncodeAnimation (grey and RGB
//             files), with each engine (the fast one on two threads), and
//             read them again: the same rows must come back
// Every call is made again with all frames through libpng: the failure,
// its words, the warnings and every frame must be the same.
// Aborts on results that cannot be: frames on failure, more frames than
// asked, a pixel block whose size does not match its layout, a region outside
// the canvas, a composed frame that is not canvas-sized, a frame of the
// one-at-a-time decode that differs, a round trip that changes a row.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apng/apng.h"
#include "decode/engine/fast_read.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "apng_fuzzer: %s\n", what);
    std::abort();
  }
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void FixChunkCrcs(std::vector<uint8_t>& file) {
  size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t length = Be32(file.data() + at);
    if (length > file.size() - at - 12) break;
    const uLong crc = crc32(0, file.data() + at + 4, length + 4);
    for (int i = 0; i < 4; ++i)
      file[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += size_t{length} + 12;
  }
}

void CheckFrames(const pngmill::FramesOptions& options, const pngmill::FramesResult& result) {
  const pngmill::AnimationScan& scan = result.scan;
  Check(result.frames.size() <= options.count, "more frames than asked");
  Check(result.frames.size() <= scan.frames.size(), "more frames than the file has");
  uint64_t total = 0;
  for (const pngmill::DecodedFrame& frame : result.frames) {
    const pngmill::FrameControl& c = frame.control;
    Check(uint64_t{c.x} + c.width <= scan.width && uint64_t{c.y} + c.height <= scan.height,
          "region outside the canvas");
    Check(frame.pixels != nullptr, "no pixels");
    Check(frame.size == uint64_t{frame.height} * frame.rowBytes, "size is not height * rowBytes");
    Check(frame.rowBytes == (uint64_t{frame.width} * frame.bitDepth * frame.channels + 7) / 8,
          "rowBytes");
    if (options.compose) {
      Check(frame.width == scan.width && frame.height == scan.height, "canvas size");
      Check(frame.channels == 4 && frame.bitDepth == (scan.bitDepth == 16 ? 16 : 8),
            "canvas format");
    } else {
      Check(frame.width == c.width && frame.height == c.height, "raw frame size");
    }
    total += frame.size;
  }
  Check(total <= pngmill::kMaxPixelBytes, "frames over the cap");
}

// The same call with every frame through libpng gives the same answer.
void SameAsLibpng(const uint8_t* data, size_t size, pngmill::FramesOptions options, bool ok,
                  const pngmill::FramesResult& result) {
  uint64_t held = result.canvas != nullptr ? result.canvasSize : 0;
  for (const pngmill::DecodedFrame& frame : result.frames) held += frame.size;
  if (held > (uint64_t{64} << 20)) return;  // a second copy would pass the memory limit
  options.useEngine = false;
  pngmill::FramesResult libpng;
  const bool libpngOk = pngmill::DecodeFrames(data, size, options, &libpng);
  // Where libpng stops at a frame the engine reads (its one leniency), the
  // engine goes on to later frames: the two answers part there.
  if (!libpngOk && pngmill::engine::IsIncompleteCodeRefusal(libpng.reason)) return;
  Check(ok == libpngOk, "the engine and libpng decide otherwise");
  Check(result.failure == libpng.failure && result.reason == libpng.reason,
        "the engine and libpng fail otherwise");
  Check(result.warnings == libpng.warnings, "the engine and libpng warn otherwise");
  Check(result.frames.size() == libpng.frames.size(), "the engine and libpng frame counts");
  for (size_t i = 0; i < result.frames.size(); ++i) {
    const pngmill::DecodedFrame& a = result.frames[i];
    const pngmill::DecodedFrame& b = libpng.frames[i];
    Check(a.size == b.size && a.width == b.width && a.height == b.height &&
              a.bitDepth == b.bitDepth && a.colorType == b.colorType && a.rowBytes == b.rowBytes &&
              std::memcmp(a.pixels, b.pixels, a.size) == 0,
          "the engine and libpng frames differ");
  }
  Check((result.canvas == nullptr) == (libpng.canvas == nullptr) &&
            (result.canvas == nullptr ||
             (result.canvasSize == libpng.canvasSize &&
              std::memcmp(result.canvas, libpng.canvas, result.canvasSize) == 0)),
        "the engine and libpng canvases differ");
}

void RoundTrip(const pngmill::FramesResult& result) {
  const pngmill::AnimationScan& scan = result.scan;
  if (scan.colorType == 3 || result.frames.empty() || !scan.defaultIsFrame ||
      result.frames.size() != scan.frames.size() || result.hasTransparency) {
    return;
  }
  pngmill::AnimationInput input;
  input.options.width = scan.width;
  input.options.height = scan.height;
  input.options.bitDepth = scan.bitDepth;
  input.options.colorType = scan.colorType;
  input.options.level = 1;
  input.options.interlace = scan.interlace == 1;
  input.loops = scan.numPlays;
  for (const pngmill::DecodedFrame& frame : result.frames) {
    pngmill::AnimationFrameInput f;
    f.data = frame.pixels;
    f.length = frame.size;
    f.x = frame.control.x;
    f.y = frame.control.y;
    f.width = frame.control.width;
    f.height = frame.control.height;
    f.delayNumerator = frame.control.delayNumerator;
    f.delayDenominator = frame.control.delayDenominator;
    f.dispose = frame.control.dispose;
    f.blend = frame.control.blend;
    input.frames.push_back(f);
  }
  for (const int64_t engine : {pngmill::kEngineLibpng, pngmill::kEngineFast}) {
    input.options.engine = engine;
    pngmill::PngBytes file;
    try {
      file = pngmill::EncodeAnimation(input, engine == pngmill::kEngineFast ? 2 : 1);
    } catch (const pngmill::EncodeError&) {
      return;  // e.g. a file of 1,000,001 columns, which libpng reads but does not write
    }
    pngmill::FramesResult again;
    Check(pngmill::DecodeFrames(file.data(), file.size(), pngmill::FramesOptions{}, &again),
          "the encoder's animation does not decode");
    Check(again.frames.size() == result.frames.size(), "round trip frame count");
    for (size_t i = 0; i < again.frames.size(); ++i) {
      Check(again.frames[i].size == result.frames[i].size &&
                std::memcmp(again.frames[i].pixels, result.frames[i].pixels,
                            result.frames[i].size) == 0,
            "round trip changed a frame");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t tail = size > 0 ? data[size - 1] : 0;
  std::vector<uint8_t> fixed;
  if ((tail & 1) != 0) {
    fixed.assign(data, data + size);
    FixChunkCrcs(fixed);
    data = fixed.data();
  }
  pngmill::FramesOptions options;
  options.compose = (tail & 2) != 0;
  options.partial = (tail & 4) != 0;
  options.start = (tail >> 3) & 3;
  if ((tail & 32) != 0) options.count = 1;
  // Composed frames are canvas-sized whatever the input holds: a 16 KiB
  // file can ask for a gigabyte of them, which is output, not a fault. Only
  // calls whose frames fit in 64 MiB compose, so that the fuzz runs' memory
  // limit (scripts/fuzz.js) stays a bound on what the module holds besides.
  if (options.compose) {
    pngmill::AnimationScan scan;
    try {
      if (pngmill::ScanAnimation(data, size, &scan) == nullptr) {
        const uint64_t canvasBytes = uint64_t{scan.width} * scan.height * 8;
        const uint64_t frames = std::min<uint64_t>(scan.frames.size(), options.count) + 1;
        if (canvasBytes * frames > (uint64_t{64} << 20)) options.compose = false;
      }
    } catch (...) {
      options.compose = false;
    }
  }
  pngmill::FramesResult result;
  const bool ok = pngmill::DecodeFrames(data, size, options, &result);
  SameAsLibpng(data, size, options, ok, result);
  if (!ok) {
    Check(result.failure != pngmill::FramesFailure::kNone, "failure without a kind");
    Check(!result.reason.empty(), "failure without a reason");
    Check(result.frames.empty(), "frames left after failure");
    return 0;
  }
  CheckFrames(options, result);

  // The checks below hold a second copy of everything: only for canvases
  // that leave room under libFuzzer's memory limit.
  const uint64_t canvasBytes = uint64_t{result.scan.width} * result.scan.height * 8;
  if (canvasBytes > (uint64_t{64} << 20)) return 0;
  if ((tail & 64) != 0 && !options.partial) {
    // One frame per call from `start` on, each resuming from the canvas
    // (compose) and the position the call before returned.
    std::vector<uint8_t> canvas;
    pngmill::FramesResume resume;
    for (size_t i = 0; i < result.frames.size(); ++i) {
      pngmill::FramesOptions step;
      step.compose = options.compose;
      step.start = options.start + static_cast<uint32_t>(i);
      step.count = 1;
      if (i > 0) {
        if (options.compose) {
          step.canvas = canvas.data();
          step.canvasLength = canvas.size();
        }
        step.resume = resume;
      }
      pngmill::FramesResult one;
      Check(pngmill::DecodeFrames(data, size, step, &one), "a single frame fails");
      Check(one.frames.size() == 1, "a single frame call returned another count");
      Check(one.frames[0].size == result.frames[i].size &&
                std::memcmp(one.frames[0].pixels, result.frames[i].pixels, one.frames[0].size) == 0,
            "a resumed frame differs");
      Check((one.resume.frame != 0) == (step.start + 1 < result.scan.numFrames),
            "a position after the last frame, or none before it");
      // A step with a canvas updates it in place; the first makes its own.
      if (one.canvas != nullptr && one.canvas != canvas.data()) {
        canvas.assign(one.canvas, one.canvas + one.canvasSize);
      }
      resume = one.resume;
    }
  }
  if ((tail & 128) != 0 && !options.compose && options.start == 0 && options.count != 1) {
    RoundTrip(result);
  }
  return 0;
}
