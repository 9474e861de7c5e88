// The Neon filter kernels for aarch64, where Neon is always there; filter.cc
// lists them among the supported sets. Same contracts as FilterKernels.
#ifndef PNGMILL_ENCODE_FILTER_NEON_H_
#define PNGMILL_ENCODE_FILTER_NEON_H_

#include "encode/filter.h"

#if defined(__aarch64__)
#define PNGMILL_NEON_FILTERS 1

namespace pngmill {

const FilterKernels& NeonFilterKernels();

}  // namespace pngmill

#endif  // __aarch64__
#endif  // PNGMILL_ENCODE_FILTER_NEON_H_
