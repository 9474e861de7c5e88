/* Linked into the prebuilt binaries only. Debian's libpng16.a is compiled as
   position-independent executable code, not shared-library code: pngerror.o
   reads the C library's stderr with a pc-relative load, which a shared object
   cannot resolve against libc.so. The link (-Wl,--wrap=stderr) points every
   such load at this object's own copy instead, filled from the real one when
   the library is loaded; libpng only writes to it from its default warning
   and error handlers. */
#include <stdio.h>

extern FILE *__real_stderr;
FILE *__wrap_stderr;

__attribute__((constructor)) static void pngmill_copy_stderr(void) {
  __wrap_stderr = __real_stderr;
}
