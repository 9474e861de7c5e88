'use strict';
// ISA-L's streaming inflater (Debian's libisal-dev), which the decode engine
// uses for large images when a build from source finds it: a band of rows is
// inflated while the band before is unfiltered on a second thread. Without
// it the engine inflates with libdeflate in one call, then unfilters; the
// results are the same. The prebuilt binaries have their own, built from
// Debian's source with the other static libraries (scripts/toolchain.js).
const { spawnSync } = require('child_process');

let found;
function available() {
  if (found === undefined) {
    found = process.env.PNGMILL_ISAL !== '0' &&
      spawnSync('pkg-config', ['--exists', 'libisal'], { stdio: 'ignore' }).status === 0;
  }
  return found;
}

// The compiler flags, or the linker flags (`libs` true): none without it.
function flags(libs) {
  if (!available()) return [];
  if (!libs) return ['-DPNGMILL_ISAL'];
  return spawnSync('pkg-config', ['--libs', 'libisal'], { encoding: 'utf8' }).stdout.trim().split(/\s+/).filter(Boolean);
}

module.exports = { available, flags };
