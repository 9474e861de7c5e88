// Throughput of the Avg and Paeth unfilter kernels on 3 and 4-byte pixels:
// the scalar reference, the vector kernel one row at a time, and the kernel
// for two rows side by side, over 64 rows of 1920 pixels that stay in the
// cache, the three interleaved round by round. Built and run by kernels.js;
// prints one JSON line: for each case the MB/s (of output) at the 10th, 50th
// and 90th percentile of the rounds' times (p10 is the fastest).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "decode/engine/unfilter.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  using pngmill::engine::KernelFor;
  using pngmill::engine::PairFor;
  using pngmill::engine::ScalarKernelFor;
  std::printf("{");
  const char* separator = "";
  for (unsigned filter : {3u, 4u}) {
    for (unsigned bpp : {3u, 4u}) {
      const size_t length = 1920 * bpp;
      const size_t rows = 64;
      // A photograph-like picture: smooth, with noise.
      std::mt19937 random(bpp);
      std::vector<uint8_t> in(length * rows), out(length * rows), zero(length, 0);
      for (size_t y = 0; y < rows; y++)
        for (size_t i = 0; i < length; i++)
          in[y * length + i] = static_cast<uint8_t>((i / 7 + y / 3) * 3 + random() % 9);
      const auto pair = PairFor(filter, bpp);
      std::vector<double> times[3];
      for (int round = 0; round < 301; round++) {
        for (int k = 0; k < 3; k++) {
          const double start = Now();
          const uint8_t* previous = zero.data();
          if (k < 2 || pair == nullptr) {
            const auto kernel = k == 0 ? ScalarKernelFor(filter, bpp) : KernelFor(filter, bpp);
            for (size_t y = 0; y < rows; y++) {
              kernel(out.data() + y * length, in.data() + y * length, previous, length);
              previous = out.data() + y * length;
            }
          } else {
            for (size_t y = 0; y < rows; y += 2) {
              pair(out.data() + y * length, in.data() + y * length, out.data() + (y + 1) * length,
                   in.data() + (y + 1) * length, previous, length);
              previous = out.data() + (y + 1) * length;
            }
          }
          times[k].push_back(Now() - start);
        }
      }
      const char* names[] = {"scalar", "vector", "vector pair"};
      for (int k = 0; k < 3; k++) {
        std::sort(times[k].begin(), times[k].end());
        const auto rate = [&](double q) { return in.size() / times[k][size_t(q * 300)] / 1e6; };
        std::printf("%s\"%s %u-byte %s\": [%.0f, %.0f, %.0f]", separator,
                    filter == 3 ? "Avg" : "Paeth", bpp, names[k], rate(0.1), rate(0.5), rate(0.9));
        separator = ", ";
      }
    }
  }
  std::printf("}\n");
  return 0;
}
