'use strict';
// Loads the addon built for the running Node.js. Looked for, in order:
// build-asan/ when PNGMILL_BUILD=asan (the sanitizer build of
// `npm run test:asan`), build-v<ABI>/ (what `npm install` and `npm test`
// make, one folder per module ABI), then build/ (a plain `node-gyp rebuild`).
const path = require('path');

const root = path.join(__dirname, '..');
const abi = process.versions.modules;

function candidates() {
  if (process.env.PNGMILL_BUILD === 'asan') return [path.join(root, 'build-asan', 'Release', 'pngmill.node')];
  return [
    path.join(root, `build-v${abi}`, 'Release', 'pngmill.node'),
    path.join(root, 'build', 'Release', 'pngmill.node'),
  ];
}

function load() {
  const tried = candidates();
  for (const file of tried) {
    // A build for another Node.js throws ERR_DLOPEN_FAILED, which is passed
    // on: it names the ABI it was built for.
    try {
      return require(file);
    } catch (err) {
      if (err.code !== 'MODULE_NOT_FOUND') throw err;
    }
  }
  throw new Error(
    `pngmill: no build for Node.js ${process.version} (module ABI ${abi}); looked for\n` +
      tried.map((file) => `  ${file}\n`).join('') +
      'Run `npm rebuild pngmill` in your project (or `npm install` in the package folder). ' +
      'If the package manager blocked install scripts (npm 12 does by default, and ' +
      '--ignore-scripts does), allow them for pngmill or run the rebuild yourself; it needs ' +
      'a C++ compiler, python3, make, pkg-config and libpng-dev.',
  );
}

module.exports = load();
