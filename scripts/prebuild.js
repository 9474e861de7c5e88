'use strict';
// `npm run prebuild`: the binaries that ship in the npm package, for Linux x64
// with glibc, one per module ABI of the Node.js lines in scripts/runtimes.js
// (16, 18, 20, 22, 24). Each is built against that line's headers (fetched
// into .cache/) into build-prebuild-v<ABI>/, with libpng, zlib, libdeflate and
// the C++ runtime linked in statically and none of their symbols exported
// (binding.gyp's pngmill_static), stripped, and copied to
// prebuilds/linux-x64/node.abi<ABI>.node. prebuilds/manifest.json records the
// library versions and the glibc version the binaries need, which the loader
// checks.
//
//   node scripts/prebuild.js             every line
//   node scripts/prebuild.js 20 22       only these lines (the manifest lists
//                                        what prebuilds/linux-x64/ then holds)
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { build } = require('./build');
const runtimes = require('./runtimes');

const root = path.join(__dirname, '..');
const platform = 'linux-x64';
const outDir = path.join(root, 'prebuilds', platform);

function tool(name, args) {
  return execFileSync(name, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 * 2 ** 20 });
}

function compareVersions(a, b) {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
  }
  return 0;
}

// The highest GLIBC_x.y version among the symbols the binary imports: the
// oldest glibc it loads on.
function glibcNeeded(file) {
  const versions = [...tool('objdump', ['-T', file]).matchAll(/\bGLIBC_(\d+\.\d+(?:\.\d+)?)\b/g)].map((m) => m[1]);
  if (versions.length === 0) throw new Error(`${file} imports nothing from glibc`);
  return versions.sort(compareVersions).pop();
}

function buildLine(major) {
  const node = runtimes.line(major);
  console.log(`\n=== Node.js ${node.version} (module ABI ${node.abi})`);
  process.env.PNGMILL_STATIC = '1';
  let built;
  try {
    built = build({ nodeDir: node.dir, outName: `build-prebuild-v${node.abi}` });
  } finally {
    delete process.env.PNGMILL_STATIC;
  }
  const file = path.join(outDir, `node.abi${node.abi}.node`);
  fs.copyFileSync(built, file);
  tool('strip', ['--strip-unneeded', file]);
  return { file: path.basename(file), node: node.version, abi: Number(node.abi), glibc: glibcNeeded(file) };
}

function main(argv) {
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    throw new Error(`prebuilt binaries are made on Linux x64; this is ${process.platform}-${process.arch}`);
  }
  const lines = argv.length > 0 ? argv : Object.keys(runtimes.LINES);
  fs.mkdirSync(outDir, { recursive: true });
  for (const major of lines) buildLine(major);

  // The manifest describes every binary in the folder, also those of an
  // earlier run for lines not rebuilt now.
  const binaries = fs
    .readdirSync(outDir)
    .filter((name) => /^node\.abi\d+\.node$/.test(name))
    .map((name) => {
      const abi = Number(/\d+/.exec(name)[0]);
      const line = Object.values(runtimes.LINES).find((entry) => Number(entry.abi) === abi);
      return { file: name, node: line ? line.version : null, abi, glibc: glibcNeeded(path.join(outDir, name)) };
    })
    .sort((a, b) => a.abi - b.abi);
  const versions = tool('pkg-config', ['--modversion', 'libpng', 'zlib', 'libdeflate']).trim().split('\n');
  const manifest = {
    [platform]: {
      libc: 'glibc',
      glibc: binaries.map((b) => b.glibc).sort(compareVersions).pop(),
      static: { libpng: versions[0], zlib: versions[1], libdeflate: versions[2] },
      binaries,
    },
  };
  fs.writeFileSync(path.join(root, 'prebuilds', 'manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
  console.log(`\nprebuilds/${platform}: ${binaries.map((b) => b.file).join(', ')}; glibc ${manifest[platform].glibc} or newer`);
}

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (err) {
    console.error(`pngmill prebuild: ${err.message}`);
    process.exit(1);
  }
}

module.exports = { main };
