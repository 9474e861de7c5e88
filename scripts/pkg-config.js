'use strict';
// Prints the compiler or linker flags of libpng, zlib and libdeflate for
// binding.gyp, or
// stops the build with a message that says which package to install.
const { execFileSync } = require('child_process');

const mode = process.argv[2] === '--libs' ? '--libs' : '--cflags';
try {
  const flags = execFileSync('pkg-config', [mode, 'libpng', 'zlib', 'libdeflate'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  process.stdout.write(flags.trim() + '\n');
} catch (err) {
  process.stderr.write(
    '\npngmill: libpng 1.6, zlib and libdeflate were not found through pkg-config.\n' +
      'Install their development files first, e.g. on Debian or Ubuntu:\n' +
      '    sudo apt-get install libpng-dev zlib1g-dev libdeflate-dev pkg-config\n\n');
  process.exit(1);
}
