'use strict';
// Prints the compiler or linker flags of libpng, zlib, libdeflate and zopfli
// (and ISA-L where it is there, scripts/isal.js) for binding.gyp, or stops
// the build with a message that says which package to install. zopfli has no
// pkg-config file: Debian's libzopfli-dev puts its headers in the system's
// include folder, under zopfli/. For the prebuilt binaries, PNGMILL_LIBS
// names the folder of the static libraries built for the target
// (scripts/toolchain.js), ISA-L among them: its include/ and its archives
// stand in for the system's.
const { execFileSync } = require('child_process');
const path = require('path');

const mode = process.argv[2] === '--libs' ? '--libs' : '--cflags';
const own = process.env.PNGMILL_LIBS;
if (own) {
  const toolchain = require('./toolchain'); // not in the package, which never takes this branch
  // PNGMILL_ISAL=0 leaves ISA-L out here too (a binary to compare with).
  const isal = process.env.PNGMILL_ISAL !== '0';
  const flags = mode === '--cflags'
    ? [`-I${path.join(own, 'include')}`, ...(isal ? toolchain.DEFINES : [])]
    : [...toolchain.ARCHIVES.filter((name) => isal || name !== 'libisal.a').map((name) => path.join(own, 'lib', name)), '-lm'];
  process.stdout.write(flags.join(' ') + '\n');
  process.exit(0);
}
try {
  const flags = execFileSync('pkg-config', [mode, 'libpng', 'zlib', 'libdeflate'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const isal = require('./isal').flags(mode === '--libs');
  process.stdout.write([flags.trim(), ...(mode === '--libs' ? ['-lzopfli'] : []), ...isal].join(' ') + '\n');
} catch (err) {
  process.stderr.write(
    '\npngmill: libpng 1.6, zlib and libdeflate were not found through pkg-config.\n' +
      'Install their development files (and zopfli\'s) first, e.g. on Debian or Ubuntu:\n' +
      '    sudo apt-get install libpng-dev zlib1g-dev libdeflate-dev libzopfli-dev pkg-config\n\n');
  process.exit(1);
}
