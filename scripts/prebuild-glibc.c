/* Linked into the prebuilt binaries only (-Wl,--wrap=pow). glibc 2.29 gave
   pow a second symbol version, the same function without the old SVID error
   handling; a binary linked against it asks for glibc 2.29 for that one
   function (libpng's gamma tables call it). Every call goes to the version
   each glibc has had since the architecture's first release, which computes
   the same results. */
#if defined(__x86_64__)
__asm__(".symver pngmill_first_pow,pow@GLIBC_2.2.5");
__asm__(".symver pngmill_first_log,log@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pngmill_first_pow,pow@GLIBC_2.17");
__asm__(".symver pngmill_first_log,log@GLIBC_2.17");
#else
#error "no known first version of pow for this architecture"
#endif

double pngmill_first_pow(double x, double y);

double __wrap_pow(double x, double y) { return pngmill_first_pow(x, y); }

/* log: the same story in 2.29; zopfli's cost model calls it. */
double pngmill_first_log(double x);

double __wrap_log(double x) { return pngmill_first_log(x); }
