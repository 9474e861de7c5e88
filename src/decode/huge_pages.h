// Pixel blocks with transparent huge pages advised. A decode writes its
// block once, front to back, right after allocating it: fresh memory is
// faulted in 4 KiB at a time, and with huge pages advised a 512th of the
// faults (and of the page-table work when the block is unmapped) remains.
// Blocks from here are freed with free().
#ifndef PNGMILL_DECODE_HUGE_PAGES_H_
#define PNGMILL_DECODE_HUGE_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace pngmill {

constexpr size_t kHugePageBytes = size_t{2} << 20;

// malloc, or, for `size` of at least `hugeFrom` (and of one huge page), a
// block aligned to a huge page with huge pages advised. With `populateTail`
// the part past the last whole huge page, which gets normal pages, is
// faulted in with one call: about two thirds of what the faults cost one at
// a time (kernels before 5.14 refuse the advice, and the pages fault as
// usual).
inline void* AllocateWithHugePages(size_t size, size_t hugeFrom, bool populateTail) {
#ifdef MADV_HUGEPAGE
  if (size >= hugeFrom && size >= kHugePageBytes) {
    void* data = nullptr;
    if (posix_memalign(&data, kHugePageBytes, size) != 0) return nullptr;
    // Only advice: where the kernel declines, the block has normal pages.
    madvise(data, size, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    const size_t whole = size & ~(kHugePageBytes - 1);
    if (populateTail && size > whole)
      madvise(static_cast<uint8_t*>(data) + whole, size - whole, MADV_POPULATE_WRITE);
#else
    (void)populateTail;
#endif
    return data;
  }
#else
  (void)hugeFrom;
  (void)populateTail;
#endif
  return std::malloc(size);
}

}  // namespace pngmill

#endif  // PNGMILL_DECODE_HUGE_PAGES_H_
