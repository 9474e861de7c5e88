'use strict';
// `npm run prebuild`: the binaries that ship in the npm package, for Linux
// with glibc on x64 and arm64, one per module ABI of the Node.js lines in
// scripts/runtimes.js (16, 18, 20, 22, 24). Each is built with clang against
// a sysroot of Debian 11 (glibc 2.31) and that line's headers for the target
// (scripts/toolchain.js, scripts/runtimes.js; fetched into .cache/) into
// build-prebuild-<target>-v<ABI>/, with libpng, zlib, libdeflate and the C++
// runtime linked in statically and none of their symbols exported
// (binding.gyp's pngmill_static), stripped, and copied to
// prebuilds/<target>/node.abi<ABI>.node. prebuilds/manifest.json records,
// for each target, the library versions and the glibc version the binaries
// need, which the loader checks.
//
//   node scripts/prebuild.js                      every target and line
//   node scripts/prebuild.js 20 22                only these lines
//   node scripts/prebuild.js --target=linux-arm64 only this target
//   node scripts/prebuild.js --missing            only the binaries that are
//                                                 not there (npm pack's step)
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { build } = require('./build');
const runtimes = require('./runtimes');
const { ensureDependencies } = require('./setup');
const toolchain = require('./toolchain');

const root = path.join(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');
const manifestFile = path.join(prebuilds, 'manifest.json');

// The oldest glibc the prebuilt binaries may ask for: Debian 11, Ubuntu 20.04
// and RHEL 9 have it or newer.
const GLIBC_FLOOR = '2.31';

// What `npm run prebuild` and the package make by default.
const DEFAULT_TARGETS = ['linux-x64', 'linux-arm64'];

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

// The highest GLIBC_x.y version the binary's imports ask for (readelf reads
// either architecture): the oldest glibc it loads on.
function glibcNeeded(file) {
  const versions = [...tool('readelf', ['-W', '--version-info', file]).matchAll(/Name: GLIBC_(\d+\.\d+(?:\.\d+)?)\b/g)].map((m) => m[1]);
  if (versions.length === 0) throw new Error(`${file} imports nothing from glibc`);
  return versions.sort(compareVersions).pop();
}

function binaryFile(target, abi) {
  return path.join(prebuilds, target, `node.abi${abi}.node`);
}

async function buildLine(target, major, libs) {
  const node = runtimes.line(major, target);
  console.log(`\n=== ${target}: Node.js ${node.version} (module ABI ${node.abi})`);
  const built = build({
    nodeDir: node.dir,
    outName: `build-prebuild-${target}-v${node.abi}`,
    arch: toolchain.TARGETS[target].gyp,
    env: { PNGMILL_STATIC: '1', PNGMILL_LIBS: libs.dir, ...toolchain.compilers(target, libs.sysroot) },
  });
  const file = binaryFile(target, node.abi);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.copyFileSync(built, file);
  tool('llvm-strip', ['--strip-unneeded', file]);
  const glibc = glibcNeeded(file);
  if (compareVersions(glibc, GLIBC_FLOOR) > 0) {
    throw new Error(`${path.relative(root, file)} needs glibc ${glibc}, past the floor of ${GLIBC_FLOOR}`);
  }
}

function describeTarget(target, libs) {
  const dir = path.join(prebuilds, target);
  const binaries = (fs.existsSync(dir) ? fs.readdirSync(dir) : [])
    .filter((name) => /^node\.abi\d+\.node$/.test(name))
    .map((name) => {
      const abi = Number(/\d+/.exec(name)[0]);
      const line = Object.values(runtimes.LINES).find((entry) => Number(entry.abi) === abi);
      return { file: name, node: line ? line.version : null, abi, glibc: glibcNeeded(path.join(dir, name)) };
    })
    .sort((a, b) => a.abi - b.abi);
  return {
    libc: 'glibc',
    glibc: binaries.map((b) => b.glibc).sort(compareVersions).pop(),
    static: libs.versions,
    sysroot: `Debian 11: ${Object.entries(libs.sysrootPackages).map(([name, version]) => `${name} ${version}`).join(', ')}`,
    binaries,
  };
}

function parseArgs(argv) {
  const targets = [];
  const lines = [];
  let missing = false;
  for (const arg of argv) {
    if (arg.startsWith('--target=')) targets.push(arg.slice('--target='.length));
    else if (arg === '--missing') missing = true;
    else if (/^\d+$/.test(arg)) lines.push(arg);
    else throw new Error(`unknown argument ${arg} (usage: prebuild.js [--target=linux-x64|linux-arm64] [--missing] [line ...])`);
  }
  for (const target of targets) {
    if (!toolchain.TARGETS[target]) throw new Error(`unknown target ${target} (known: ${Object.keys(toolchain.TARGETS).join(', ')})`);
  }
  return {
    targets: targets.length > 0 ? targets : DEFAULT_TARGETS,
    lines: lines.length > 0 ? lines : Object.keys(runtimes.LINES),
    missing,
  };
}

// Every (target, line) pair that has no binary in prebuilds/ or none the
// manifest describes.
function missingPairs(targets, lines) {
  let manifest = {};
  try {
    manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  } catch (_) {
    // none yet: everything is missing
  }
  return targets.flatMap((target) =>
    lines
      .filter((major) => {
        const { abi } = runtimes.LINES[major];
        const described = manifest[target] && manifest[target].binaries.some((b) => b.abi === Number(abi));
        return !described || !fs.existsSync(binaryFile(target, abi));
      })
      .map((major) => [target, major]));
}

async function main(argv) {
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    throw new Error(`prebuilt binaries are made on Linux x64; this is ${process.platform}-${process.arch}`);
  }
  const { targets, lines, missing } = parseArgs(argv);
  const pairs = missing ? missingPairs(targets, lines) : targets.flatMap((t) => lines.map((major) => [t, major]));
  if (pairs.length === 0) {
    console.log('prebuilds/: every binary is there');
    return;
  }
  ensureDependencies(); // node-gyp and nan
  let manifest = {};
  try {
    manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  } catch (_) {
    // written afresh below
  }
  for (const target of targets) {
    const todo = pairs.filter(([t]) => t === target).map(([, major]) => major);
    if (todo.length === 0) continue;
    const libs = await toolchain.libraries(target);
    for (const major of todo) await buildLine(target, major, libs);
    // The manifest describes every binary in the folder, also those of an
    // earlier run for lines not rebuilt now.
    manifest[target] = describeTarget(target, libs);
    console.log(`\nprebuilds/${target}: ${manifest[target].binaries.map((b) => b.file).join(', ')}; glibc ${manifest[target].glibc} or newer`);
  }
  fs.writeFileSync(manifestFile, JSON.stringify(manifest, null, 2) + '\n');
}

if (require.main === module) {
  main(process.argv.slice(2)).catch((err) => {
    console.error(`pngmill prebuild: ${err.message}`);
    process.exit(1);
  });
}

module.exports = { main, glibcNeeded, compareVersions, DEFAULT_TARGETS, GLIBC_FLOOR };
