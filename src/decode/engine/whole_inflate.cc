#include "decode/engine/whole_inflate.h"

#ifdef PNGMILL_ISAL
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <new>

#include "decode/chunk_walk.h"
#include "decode/engine/thread_cache.h"
#endif

namespace pngmill {
namespace engine {

#ifndef PNGMILL_ISAL

WholeInflate InflateWhole(const uint8_t*, size_t, uint8_t*, size_t) {
  return WholeInflate::kNotTaken;
}

WholeInflate InflateRaw(const uint8_t*, size_t, uint8_t*, size_t) {
  return WholeInflate::kNotTaken;
}

#else

namespace {

// This thread's inflater state, made on first use and freed when the thread
// ends: some 85 KiB, most of it tables that each stream rebuilds, so only
// its first few fields are set per call.
inflate_state* MakeState() { return new (std::nothrow) inflate_state; }
void FreeState(inflate_state* state) { delete state; }

inflate_state* ThreadState() { return ThreadCache<inflate_state, MakeState, FreeState>::Get(); }

}  // namespace

WholeInflate InflateRaw(const uint8_t* data, size_t size, uint8_t* out, size_t outSize) {
  if (size > UINT32_MAX || outSize > UINT32_MAX) return WholeInflate::kNotTaken;
  inflate_state* state = ThreadState();
  if (state == nullptr) return WholeInflate::kNotTaken;
  isal_inflate_init(state);
  state->crc_flag = 0;
  state->next_in = const_cast<uint8_t*>(data);
  state->avail_in = static_cast<uint32_t>(size);
  state->next_out = out;
  state->avail_out = static_cast<uint32_t>(outSize);
  if (isal_inflate_stateless(state) != ISAL_DECOMP_OK) return WholeInflate::kRefused;
  // Exactly the image, and the stream's end where the data ends: the
  // inflater holds input it read ahead in a bit buffer, so whole bytes there
  // are bytes after the stream.
  if (state->total_out != outSize || state->avail_in != 0 || state->read_in_length >= 8) {
    return WholeInflate::kRefused;
  }
  return WholeInflate::kDone;
}

WholeInflate InflateWhole(const uint8_t* data, size_t size, uint8_t* out, size_t outSize) {
  // The zlib header as zlib checks it; the Adler-32 is summed here, by
  // libdeflate's vector code, faster than ISA-L's for a few kilobytes.
  if (size < 6) return WholeInflate::kRefused;
  if (size - 6 > UINT32_MAX || outSize > UINT32_MAX) return WholeInflate::kNotTaken;
  const unsigned cmf = data[0];
  const unsigned flg = data[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) {
    return WholeInflate::kRefused;
  }
  const WholeInflate inflated = InflateRaw(data + 2, size - 6, out, outSize);
  if (inflated != WholeInflate::kDone) return inflated;
  if (libdeflate_adler32(1, out, outSize) != Be32(data + size - 4)) return WholeInflate::kRefused;
  return WholeInflate::kDone;
}

#endif  // PNGMILL_ISAL

}  // namespace engine
}  // namespace pngmill
