'use strict';
// The package's install script. When the prebuilt binary shipped for this
// system loads (Linux x64 with glibc, one per module ABI; see lib/native.js),
// there is nothing to do; otherwise, or when asked with --build-from-source
// (npm_config_build_from_source, e.g. `npm rebuild pngmill
// --build-from-source`), the addon is built from source for the running
// Node.js as scripts/build.js does.
const path = require('path');

const root = path.join(__dirname, '..');

function fromSourceAsked() {
  const setting = process.env.npm_config_build_from_source;
  return process.argv.includes('--build-from-source') || (setting !== undefined && setting !== '' && setting !== 'false');
}

// Loads the shipped binary the way require('pngmill') would; returns why it
// cannot be used, or null when it can.
function prebuiltUnfit() {
  const mode = process.env.PNGMILL_BUILD;
  process.env.PNGMILL_BUILD = 'prebuilt';
  try {
    require('../lib/native');
    return null;
  } catch (err) {
    const unfit = /\(not used: (.*)\)/.exec(err.message);
    if (unfit) return `the prebuilt binary is not used: ${unfit[1]}`;
    if (err.message.startsWith('pngmill: no build')) {
      return `no prebuilt binary for Node.js ${process.version} (module ABI ${process.versions.modules}) on ${process.platform}-${process.arch}`;
    }
    return err.message.split('\n')[0].replace(/^pngmill: /, '');
  } finally {
    if (mode === undefined) delete process.env.PNGMILL_BUILD;
    else process.env.PNGMILL_BUILD = mode;
  }
}

function main() {
  let reason = 'a build from source was asked for';
  if (!fromSourceAsked()) {
    reason = prebuiltUnfit();
    if (reason === null) {
      console.log(`pngmill: using the prebuilt binary for Node.js ${process.version} (module ABI ${process.versions.modules})`);
      return true;
    }
  }
  console.log(`pngmill: building from source (${reason})`);
  try {
    const built = require('./build').main(process.argv.slice(2).filter((arg) => arg !== '--build-from-source'));
    console.log(`pngmill: built ${path.relative(root, built)}`);
    return true;
  } catch (err) {
    console.error(
      `pngmill: ${err.message}\n` +
        'pngmill: the build from source needs a C++17 compiler (g++ or clang), python3, make, pkg-config, ' +
        'and libpng, zlib and libdeflate with their development files (and ISA-L\'s, optional: faster decodes of large images), e.g. on Debian or Ubuntu:\n' +
        '    sudo apt-get install g++ python3 make pkg-config libpng-dev zlib1g-dev libdeflate-dev libisal-dev',
    );
    return false;
  }
}

if (!main()) process.exit(1);
