'use strict';
// `npm run prebuild`: the binaries that ship in the npm package, for Linux
// with glibc on x64 and arm64, one per module ABI of the Node.js lines in
// scripts/runtimes.js (16, 18, 20, 22, 24). Each is built with clang against
// a sysroot of Debian 11 (glibc 2.31) and that line's headers for the target
// (scripts/toolchain.js, scripts/runtimes.js; fetched into .cache/) into
// build-prebuild-<target>-v<ABI>/, with libpng, zlib, libdeflate, zopfli,
// ISA-L (the decode engine's overlapped path) and the C++ runtime linked in
// statically and none of their symbols exported
// (binding.gyp's pngmill_static), stripped, and copied to
// prebuilds/<target>/node.abi<ABI>.node. prebuilds/manifest.json records,
// for each target, the library versions and the glibc version the binaries
// need, which the loader checks.
//
//   node scripts/prebuild.js                      every target and line
//   node scripts/prebuild.js 20 22                only these lines
//   node scripts/prebuild.js --target=linux-arm64 only this target
//   node scripts/prebuild.js --missing            only the binaries that are
//                                                 not there or not built from
//                                                 the sources as they are now
//   node scripts/prebuild.js --for-pack           the same, as npm pack's
//                                                 prepack step: where they
//                                                 cannot be built, it refuses
//                                                 to pack and says how to
//                                                 make them
const { execFileSync, spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { build } = require('./build');
const runtimes = require('./runtimes');
const { ensureDependencies } = require('./setup');
const toolchain = require('./toolchain');

const root = path.join(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');
const manifestFile = path.join(prebuilds, 'manifest.json');

// The newest glibc symbol version the prebuilt binaries may ask for: RHEL 7
// (which Node.js 16 runs on) and every later distribution has it. A
// thread_local with a destructor would ask for 2.18 (__cxa_thread_atexit_impl).
const GLIBC_FLOOR = '2.17';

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

// What a binary is built from, hashed: the addon's sources, the build's own
// files, NAN's version and the toolchain's inputs. A binary recorded with
// another key is stale.
function sourceKey(target) {
  const hash = crypto.createHash('sha256');
  const files = [];
  (function walk(dir) {
    for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
      const rel = path.posix.join(dir, entry.name);
      if (entry.isDirectory()) walk(rel);
      else files.push(rel);
    }
  })('src');
  files.sort().push('binding.gyp', 'scripts/prebuild.map', 'scripts/prebuild-glibc.c', 'scripts/gyp-sources.js', 'scripts/pkg-config.js');
  for (const file of files) hash.update(`${file}\0`).update(fs.readFileSync(path.join(root, file))).update('\0');
  hash.update(JSON.parse(fs.readFileSync(path.join(root, 'node_modules', 'nan', 'package.json'), 'utf8')).version);
  hash.update(toolchain.inputsKey(target));
  return hash.digest('hex').slice(0, 16);
}

function binaryFile(target, abi) {
  return path.join(prebuilds, target, `node.abi${abi}.node`);
}

async function buildLine(target, major, libs, source) {
  const node = runtimes.line(major, target);
  console.log(`\n=== ${target}: Node.js ${node.version} (module ABI ${node.abi})`);
  const built = build({
    nodeDir: node.dir,
    outName: `build-prebuild-${target}-v${node.abi}`,
    arch: toolchain.TARGETS[target].gyp,
    env: { PNGMILL_STATIC: '1', PNGMILL_LIBS: libs.dir, PNGMILL_ISAL: '1', ...toolchain.compilers(target, libs.sysroot, libs.include) },
  });
  const file = binaryFile(target, node.abi);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.copyFileSync(built, file);
  tool('llvm-strip', ['--strip-unneeded', file]);
  const glibc = glibcNeeded(file);
  if (compareVersions(glibc, GLIBC_FLOOR) > 0) {
    fs.rmSync(file);
    throw new Error(`${path.relative(root, file)} needs glibc ${glibc}, past the floor of ${GLIBC_FLOOR}`);
  }
  return { file: path.basename(file), node: node.version, abi: Number(node.abi), glibc, source };
}

// The manifest's entry for a target: every binary in its folder, those of
// an earlier run for lines not rebuilt now taken from the earlier manifest.
function describeTarget(target, libs, built, earlier) {
  const dir = path.join(prebuilds, target);
  const known = [...((earlier && earlier.binaries) || []), ...built];
  const binaries = (fs.existsSync(dir) ? fs.readdirSync(dir) : [])
    .filter((name) => /^node\.abi\d+\.node$/.test(name))
    .map((name) => {
      const abi = Number(/\d+/.exec(name)[0]);
      const line = Object.values(runtimes.LINES).find((entry) => Number(entry.abi) === abi);
      const record = known.filter((b) => b.file === name).pop();
      return {
        file: name,
        node: line ? line.version : null,
        abi,
        glibc: glibcNeeded(path.join(dir, name)),
        source: record ? record.source : null,
      };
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
  let forPack = false;
  for (const arg of argv) {
    if (arg.startsWith('--target=')) targets.push(arg.slice('--target='.length));
    else if (arg === '--missing') missing = true;
    else if (arg === '--for-pack') missing = forPack = true;
    else if (/^\d+$/.test(arg)) lines.push(arg);
    else throw new Error(`unknown argument ${arg} (usage: prebuild.js [--target=linux-x64|linux-arm64] [--missing|--for-pack] [line ...])`);
  }
  for (const target of targets) {
    if (!toolchain.TARGETS[target]) throw new Error(`unknown target ${target} (known: ${Object.keys(toolchain.TARGETS).join(', ')})`);
  }
  return {
    targets: targets.length > 0 ? targets : DEFAULT_TARGETS,
    lines: lines.length > 0 ? lines : Object.keys(runtimes.LINES),
    missing,
    forPack,
  };
}

function readManifest() {
  try {
    return JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  } catch (_) {
    return {}; // none yet: everything is missing
  }
}

// Every (target, line) pair whose binary is not in prebuilds/, or that the
// manifest does not record as built from the sources as they are now.
function missingPairs(targets, lines) {
  const manifest = readManifest();
  return targets.flatMap((target) => {
    const key = sourceKey(target);
    return lines
      .filter((major) => {
        const { abi } = runtimes.LINES[major];
        const record = manifest[target] && manifest[target].binaries.find((b) => b.abi === Number(abi));
        return !record || record.source !== key || !fs.existsSync(binaryFile(target, abi));
      })
      .map((major) => [target, major]);
  });
}

async function main(argv) {
  const { targets, lines, missing, forPack } = parseArgs(argv);
  if (!forPack) return make(targets, lines, missing);
  // npm pack prints its own report (--json: the file list) on standard
  // output: the build's output goes to standard error, from a run of its own.
  const result = spawnSync(process.execPath, [__filename, '--missing', ...argv.filter((arg) => arg !== '--for-pack')], {
    stdio: ['ignore', 2, 2],
  });
  if (result.status === 0) return undefined;
  if (process.env.PNGMILL_PACK_WITHOUT_PREBUILT === '1') {
    console.error('pngmill prepack: packing without the prebuilt binaries that could not be made (PNGMILL_PACK_WITHOUT_PREBUILT=1)');
    return undefined;
  }
  throw new Error(
    'npm pack needs the prebuilt binaries, and they could not be made here (see above). They are made on ' +
      'Linux x64 with clang, lld, llvm, binutils, dpkg-dev, nasm and the aarch64 assembler (apt-get install clang lld ' +
      'llvm binutils dpkg-dev nasm binutils-aarch64-linux-gnu) ' +
      'and apt reaching Debian\'s archive, by `npm run prebuild`, which fetches the rest into .cache/. To pack a ' +
      'package without them, whose install builds from source, set PNGMILL_PACK_WITHOUT_PREBUILT=1.',
  );
}

async function make(targets, lines, missing) {
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    throw new Error(`prebuilt binaries are made on Linux x64; this is ${process.platform}-${process.arch}`);
  }
  ensureDependencies(); // node-gyp and nan
  const pairs = missing ? missingPairs(targets, lines) : targets.flatMap((t) => lines.map((major) => [t, major]));
  if (pairs.length === 0) {
    console.error('pngmill prebuild: every prebuilt binary is there and up to date');
    return;
  }
  const manifest = readManifest();
  fs.mkdirSync(prebuilds, { recursive: true });
  for (const target of targets) {
    const todo = pairs.filter(([t]) => t === target).map(([, major]) => major);
    if (todo.length === 0) continue;
    const libs = await toolchain.libraries(target);
    const source = sourceKey(target);
    const built = [];
    try {
      for (const major of todo) built.push(await buildLine(target, major, libs, source));
    } finally {
      manifest[target] = describeTarget(target, libs, built, manifest[target]);
      fs.writeFileSync(manifestFile, JSON.stringify(manifest, null, 2) + '\n');
    }
    console.error(`\nprebuilds/${target}: ${manifest[target].binaries.map((b) => b.file).join(', ')}; glibc ${manifest[target].glibc} or newer`);
  }
}

if (require.main === module) {
  main(process.argv.slice(2)).catch((err) => {
    console.error(`pngmill prebuild: ${err.message}`);
    process.exit(1);
  });
}

module.exports = { main, glibcNeeded, compareVersions, DEFAULT_TARGETS, GLIBC_FLOOR };
