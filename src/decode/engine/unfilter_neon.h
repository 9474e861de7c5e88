// The Neon unfilter kernels for aarch64, where Neon is always there: Up at
// any pixel size, Sub, Avg and Paeth on 3, 4, 6 and 8-byte pixels. Same
// contract as UnfilterKernel (unfilter.h): in place or into a row below.
// unfilter.cc puts them in its table; nothing else calls them.
#ifndef PNGMILL_DECODE_ENGINE_UNFILTER_NEON_H_
#define PNGMILL_DECODE_ENGINE_UNFILTER_NEON_H_

#include <cstddef>
#include <cstdint>

#if defined(__aarch64__)
#define PNGMILL_NEON_UNFILTER 1

namespace pngmill {
namespace engine {
namespace neon {

void Up(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length);
template <unsigned kBpp>
void Sub(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length);
template <unsigned kBpp>
void Avg(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length);
template <unsigned kBpp>
void Paeth(uint8_t* out, const uint8_t* in, const uint8_t* previous, size_t length);

}  // namespace neon
}  // namespace engine
}  // namespace pngmill

#endif  // __aarch64__
#endif  // PNGMILL_DECODE_ENGINE_UNFILTER_NEON_H_
