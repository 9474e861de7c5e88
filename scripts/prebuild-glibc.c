/* Linked into the prebuilt binaries only (-Wl,--wrap=NAME for each function
   below). glibc 2.27 and 2.29 gave exp, exp2, log, log2 and pow (2.29) and
   their float forms (2.27) a second symbol version, the same functions
   without the old SVID error handling; a binary linked against them would
   ask for that glibc for one function (libpng's gamma tables call pow,
   zopfli's cost model log2). Every call goes to the version each glibc has
   had since the architecture's first release, which computes the same
   results. */
#if defined(__x86_64__)
#define PNGMILL_FIRST_GLIBC "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define PNGMILL_FIRST_GLIBC "GLIBC_2.17"
#else
#error "no known first glibc version for this architecture"
#endif

#define PNGMILL_FIRST_1(type, name)                                        \
  type pngmill_first_##name(type x);                                       \
  __asm__(".symver pngmill_first_" #name "," #name "@" PNGMILL_FIRST_GLIBC); \
  type __wrap_##name(type x);                                              \
  type __wrap_##name(type x) { return pngmill_first_##name(x); }

#define PNGMILL_FIRST_2(type, name)                                        \
  type pngmill_first_##name(type x, type y);                               \
  __asm__(".symver pngmill_first_" #name "," #name "@" PNGMILL_FIRST_GLIBC); \
  type __wrap_##name(type x, type y);                                      \
  type __wrap_##name(type x, type y) { return pngmill_first_##name(x, y); }

PNGMILL_FIRST_1(double, exp)
PNGMILL_FIRST_1(double, exp2)
PNGMILL_FIRST_1(double, log)
PNGMILL_FIRST_1(double, log2)
PNGMILL_FIRST_2(double, pow)
PNGMILL_FIRST_1(float, expf)
PNGMILL_FIRST_1(float, exp2f)
PNGMILL_FIRST_1(float, logf)
PNGMILL_FIRST_1(float, log2f)
PNGMILL_FIRST_2(float, powf)
