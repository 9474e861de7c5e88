'use strict';
// Loads the addon for the running Node.js. Looked for, in order:
//   build-v<ABI>/ (what a build from source makes, one folder per module ABI;
//   `npm test` builds it), then build/ (a plain `node-gyp rebuild`): a local
//   build, whenever one is there, is what its builder meant to run;
//   then the binary shipped in the package, prebuilds/<platform>-<arch>/
//   node.abi<ABI>.node, when it fits this system (Linux x64 or arm64 with glibc, at
//   least the glibc version that prebuilds/manifest.json names).
// PNGMILL_BUILD narrows the search: `asan` loads only build-asan/ (the
// sanitizer build of `npm run test:asan`), `local` only the local builds,
// `prebuilt` only the shipped binary (the install script's check).
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const abi = process.versions.modules;
const platform = `${process.platform}-${process.arch}`;

function local() {
  return [
    path.join(root, `build-v${abi}`, 'Release', 'pngmill.node'),
    path.join(root, 'build', 'Release', 'pngmill.node'),
  ].map((file) => ({ file }));
}

// The shipped binary for this system, or { file, unfit } saying why it is
// not used.
function prebuilt() {
  const file = path.join(root, 'prebuilds', platform, `node.abi${abi}.node`);
  if (!fs.existsSync(file)) return { file };
  let manifest;
  try {
    manifest = JSON.parse(fs.readFileSync(path.join(root, 'prebuilds', 'manifest.json'), 'utf8'))[platform];
  } catch (_) {
    manifest = undefined;
  }
  if (!manifest) return { file, unfit: 'prebuilds/manifest.json does not describe it' };
  // The C library, as Node.js reports it: glibcVersionRuntime is there on
  // glibc only (musl systems such as Alpine need a build from source).
  const glibc = process.report.getReport().header.glibcVersionRuntime;
  if (!glibc) return { file, unfit: 'it is built for glibc and this system has another C library' };
  const [major, minor] = glibc.split('.').map(Number);
  const [needMajor, needMinor] = manifest.glibc.split('.').map(Number);
  if (major < needMajor || (major === needMajor && minor < needMinor)) {
    return { file, unfit: `it needs glibc ${manifest.glibc} and this system has ${glibc}` };
  }
  return { file, shipped: true };
}

function candidates() {
  const mode = process.env.PNGMILL_BUILD;
  if (mode === 'asan') return [{ file: path.join(root, 'build-asan', 'Release', 'pngmill.node') }];
  if (mode === 'local') return local();
  if (mode === 'prebuilt') return [prebuilt()];
  const builds = local();
  return builds.some(({ file }) => fs.existsSync(file)) ? builds : [...builds, prebuilt()];
}

function load() {
  const tried = candidates();
  for (const { file, unfit, shipped } of tried) {
    if (unfit) continue;
    // A local build for another Node.js throws ERR_DLOPEN_FAILED, which is
    // passed on: it names the ABI it was built for.
    try {
      return require(file);
    } catch (err) {
      if (err.code === 'MODULE_NOT_FOUND') continue;
      if (!shipped) throw err;
      throw new Error(
        `pngmill: the prebuilt binary ${file} does not load on this system: ${err.message}\n` +
          'Build from source with `npm rebuild pngmill --build-from-source`; it needs a C++ compiler, ' +
          'python3, make, pkg-config and libpng-dev.',
        { cause: err },
      );
    }
  }
  throw new Error(
    `pngmill: no build for Node.js ${process.version} (module ABI ${abi}, ${platform}); looked for\n` +
      tried.map(({ file, unfit }) => `  ${file}${unfit ? ` (not used: ${unfit})` : ''}\n`).join('') +
      'Run `npm rebuild pngmill` in your project (or `npm install` in the package folder). ' +
      'If the package manager blocked install scripts (npm 12 does by default, and ' +
      '--ignore-scripts does), allow them for pngmill or run the rebuild yourself; it needs ' +
      'a C++ compiler, python3, make, pkg-config and libpng-dev.',
  );
}

module.exports = load();
