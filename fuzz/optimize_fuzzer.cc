// sources: src/optimize/optimize.cc src/optimize/reduce.cc src/optimize/trials.cc src/decode/engine/chunks.cc src/decode/engine/text.cc src/decode/engine/unfilter.cc src/decode/engine/unfilter_neon.cc src/decode/engine/fast_read.cc src/decode/engine/overlap.cc src/decode/engine/whole_inflate.cc src/decode/engine/parallel.cc src/encode/filter.cc src/encode/filter_neon.cc src/encode/strips.cc src/encode/strip_coder.cc src/encode/fast_png.cc src/encode/cpus.cc src/encode/png_write.cc
//
// Optimizes arbitrary bytes as a PNG file with the options taken from the
// last byte (level 0 to 3, alpha free or not, interlacing kept, removed or
// added, reductions on or off), on one thread. A result that the optimizer's
// own check refuses (ERR_PNG_VERIFY: the new file does not decode to the
// input), or one larger than the input, crashes on purpose; a refused input
// is fine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "optimize/optimize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (256 << 10)) return 0;
  const uint8_t o = data[size - 1];
  pngmill::optimizer::OptimizeOptions options;
  options.level = o & 3;
  options.freeAlpha = (o & 4) != 0;
  options.interlace = ((o >> 3) & 3) == 3 ? -1 : static_cast<int>((o >> 3) & 3) - 1;
  options.reduce = (o & 32) == 0;
  options.stripSafe = (o & 64) != 0;
  pngmill::optimizer::Optimizer optimizer(data, size - 1, options);
  try {
    pngmill::optimizer::RunOptimizer(&optimizer, 1);
  } catch (const pngmill::optimizer::OptimizeError& error) {
    if (error.fault == pngmill::optimizer::OptimizeFault::kVerify) abort();
    return 0;
  }
  if (!optimizer.Unchanged() && optimizer.Result().size() >= size - 1) abort();
  return 0;
}
