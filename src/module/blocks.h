// Buffers over the module's own memory blocks, and where those blocks are
// freed.
//
// A decoded image's pixels are a block from malloc that a Buffer adopts.
// When the collector finds the Buffer dead, V8 frees the block while it
// sweeps: on the JavaScript thread, inside the pause, or on one of its
// helper threads, which the next pause waits for. A large block goes back to
// the kernel there, and unmapping the 48 MB of a 12-megapixel RGBA image
// takes 0.5 to 3 ms: with V8's collector on one thread,
// that was most of each full collection's pause under decodeAsync (1.3 ms
// a pause, 0.5 ms without it). Blocks of kReleaseAsideBytes or more are
// therefore handed to one thread of the module's own, which frees them in
// the background; the others are freed at once, which costs no more than
// the hand-over.
//
// The releasing thread and the Buffers' deleter are code of this library,
// which must then stay loaded for as long as the process runs: Node.js
// unloads an addon with the last environment that loaded it (a worker's,
// say), and V8 frees the Buffers of a worker's isolate only after that. The
// library is pinned (RTLD_NODELETE) before the first such Buffer is made;
// where that is refused, Buffers are made as before and free their blocks
// where V8 drops them.
#ifndef PNGMILL_MODULE_BLOCKS_H_
#define PNGMILL_MODULE_BLOCKS_H_

#include <nan.h>

#include <cstddef>
#include <cstdint>

namespace pngmill {

// The smallest block that is freed in the background: malloc serves blocks
// from some 128 KiB to 32 MiB up from fresh mappings, and the unmapping is
// what costs.
constexpr size_t kReleaseAsideBytes = size_t{1} << 20;

// A new Buffer over `data` (from malloc, `size` bytes, 1 to the largest
// Buffer NAN makes), which owns the block from then on, also when making the
// Buffer fails (the result is empty then, with an exception pending).
v8::MaybeLocal<v8::Object> AdoptBlock(uint8_t* data, size_t size);

// Frees a block the way the Buffers of AdoptBlock do. Safe on any thread.
void ReleaseBlock(void* data, size_t size);

}  // namespace pngmill

#endif  // PNGMILL_MODULE_BLOCKS_H_
