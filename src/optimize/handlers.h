#ifndef PNGMILL_OPTIMIZE_HANDLERS_H_
#define PNGMILL_OPTIMIZE_HANDLERS_H_

#include <nan.h>

namespace pngmill {

// __native_optimize(png, options): [file, summary], file undefined when the
// input is the result. options: { level 0-7, reduce, interlace -1/0/1,
// filters (mask of strategies, bit i for strategy i; 0 for the level's),
// effort 0-13, stripSafe, stripTypes (four letters a type, joined), alpha }.
NAN_METHOD(Optimize);

// __native_optimize_async(png, options, cancel, callback): the same on the
// thread pool, each trial a job; `cancel` is a Uint8Array whose byte 0 set
// to 1 (Atomics.store) stops the work at its next job. callback(err,
// [file, summary]).
NAN_METHOD(OptimizeAsync);

}  // namespace pngmill

#endif  // PNGMILL_OPTIMIZE_HANDLERS_H_
