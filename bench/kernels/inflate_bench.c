/* libdeflate against ISA-L's inflater on one zlib stream (the image data of
 * a benchmark file), interleaved round by round: both must give the same
 * bytes. Built and run by kernels.js where pkg-config finds libisal.
 *   inflate_bench STREAM SIZE   -> one JSON line: ms at p10, median, p90 */
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

enum { kRounds = 21 };

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) return 2;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  rewind(f);
  unsigned char* in = malloc(n);
  if (fread(in, 1, n, f) != (size_t)n) return 2;
  fclose(f);
  size_t size = strtoul(argv[2], NULL, 10);
  unsigned char* a = malloc(size);
  unsigned char* b = malloc(size);
  memset(a, 1, size);
  memset(b, 2, size);
  struct libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  double ta[kRounds], tb[kRounds];
  for (int r = 0; r < kRounds; r++) {
    size_t got = 0;
    double t = now();
    if (libdeflate_zlib_decompress(d, in, n, a, size, &got) != LIBDEFLATE_SUCCESS || got != size) return 1;
    ta[r] = now() - t;
    struct inflate_state state;
    isal_inflate_init(&state);
    state.next_in = in;
    state.avail_in = n;
    state.next_out = b;
    state.avail_out = size;
    state.crc_flag = ISAL_ZLIB;
    t = now();
    if (isal_inflate_stateless(&state) != ISAL_DECOMP_OK || state.total_out != size) return 1;
    tb[r] = now() - t;
  }
  qsort(ta, kRounds, sizeof ta[0], compare);
  qsort(tb, kRounds, sizeof tb[0], compare);
  printf("{\"libdeflate\": [%.3f, %.3f, %.3f], \"isa-l\": [%.3f, %.3f, %.3f], \"same\": %s}\n", ta[2] * 1e3,
         ta[10] * 1e3, ta[18] * 1e3, tb[2] * 1e3, tb[10] * 1e3, tb[18] * 1e3, memcmp(a, b, size) == 0 ? "true" : "false");
  return 0;
}
