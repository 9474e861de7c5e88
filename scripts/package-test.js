'use strict';
// The npm package as a user gets it: packs the package (whose prepack step
// makes the prebuilt binaries), checks what each one links, exports and needs
// of glibc, and
// installs the tarball into empty projects where nothing can be built (install
// scripts ignored; or run, with a PATH that holds no compiler and no
// pkg-config) on Node.js 16 and 20, then decodes and encodes there, also in a
// worker thread. Every line's binary is loaded by its own Node.js from one of
// those projects on glibc 2.31 (the sysroot's), for x64 and for arm64
// under qemu-user, where every PngSuite file must decode and encode to the
// same bytes as on x64; and a damaged file shows
// that libpng's warnings still reach standard error. A last case takes the
// prebuilt binary away from the loader and the install script: the build from
// source is tried and its failure says what to install.
//
//   node scripts/package-test.js      (CI runs it; needs readelf, nm, npm,
//                                      qemu-aarch64)
const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { after, before, describe, test } = require('node:test');
const { DEFAULT_TARGETS, GLIBC_FLOOR, compareVersions, glibcNeeded } = require('./prebuild');
const runtimes = require('./runtimes');
const toolchain = require('./toolchain');
const { ensureDependencies } = require('./setup');

const root = path.join(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');
const fixture = path.join(root, 'test', 'fixtures', 'pngsuite', 'basi6a08.png'); // Adam7, 8-bit RGBA
ensureDependencies(); // node-gyp for the builds, pngjs as the decoder to compare with
const pngjsDir = path.dirname(require.resolve('pngjs/package.json', { paths: [root] }));

// What a prebuilt binary may ask the dynamic loader for: glibc alone.
const GLIBC_LIBRARIES = ['ld-linux-x86-64.so.2', 'ld-linux-aarch64.so.1', 'libc.so.6', 'libm.so.6', 'libpthread.so.0'];
// Symbols of libpng, zlib and libdeflate, which must be inside the binary,
// neither exported (Node.js has a zlib of its own) nor taken from the process.
const LIBRARY_SYMBOL = /^(png_|deflate|inflate|libdeflate_|crc32|adler32|compress|uncompress|zlib|z_|gz)/;

function npmCli() {
  const candidates = [
    process.env.npm_execpath,
    path.join(path.dirname(path.dirname(process.execPath)), 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js'),
  ];
  const found = candidates.find((file) => file && file.endsWith('.js') && fs.existsSync(file));
  if (!found) throw new Error('npm-cli.js not found next to this Node.js');
  return found;
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 * 2 ** 20, ...options });
  if (result.error) throw result.error;
  return result;
}

function npm(args, { cwd, env }) {
  return run(process.execPath, [npmCli(), ...args, '--no-audit', '--no-fund', '--loglevel=warn'], { cwd, env });
}

function ok(result, what) {
  assert.strictEqual(result.status, 0, `${what} failed (${result.status}):\n${result.stdout}\n${result.stderr}`);
  return result;
}

// The consumer's script: a round trip through the native keys (and through
// the public API once the addon has its entries), a decode of an interlaced
// PngSuite file checked against pngjs, the same in a worker thread, and which
// .node files were loaded.
const ROUND_TRIP = `'use strict';
const assert = require('assert');
const fs = require('fs');
const { Worker, isMainThread, parentPort } = require('worker_threads');
const png = require('pngmill');
const [fixture, pngjsDir] = process.argv.slice(2);

function roundTrip() {
  const width = 7;
  const height = 5;
  const pixels = Buffer.alloc(width * height * 4);
  for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 37 + (i >> 3)) & 255;
  const file = png.__native_encode(pixels, width, height, true, 6, 0);
  const image = new png.__native_PngImage(file);
  assert.deepStrictEqual([image.width, image.height, image.bitDepth, image.colorType], [width, height, 8, 'rgba']);
  assert.ok(image.data.equals(pixels), 'the decoded pixels differ from the encoded ones');
  if (typeof png.__native_decode === 'function' && typeof png.__native_encode_image === 'function') {
    const decoded = png.decode(file);
    assert.ok(Buffer.from(png.decode(png.encode(decoded)).data).equals(pixels), 'public API round trip');
  }
  const bytes = fs.readFileSync(fixture);
  const expected = require(pngjsDir).PNG.sync.read(bytes).data;
  assert.ok(new png.__native_PngImage(bytes).data.equals(expected), 'the PngSuite file decodes differently');
}

if (isMainThread) {
  roundTrip();
  const worker = new Worker(__filename, { argv: [fixture, pngjsDir] });
  worker.on('message', (message) => assert.strictEqual(message, 'ok'));
  worker.on('error', (err) => { throw err; });
  worker.on('exit', (code) => {
    assert.strictEqual(code, 0);
    const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
    const glibc = process.report.getReport().header.glibcVersionRuntime;
    console.log(JSON.stringify({ version: process.version, arch: process.arch, loaded, glibc }));
  });
} else {
  roundTrip();
  parentPort.postMessage('ok');
}
`;

// Decodes every PngSuite file with both engines and in 8-bit RGBA, and
// encodes the decoded image with each engine and a few options; prints a hash
// of each result (or the error's code), so that two machines' outputs can be
// compared whole.
const SUITE_DIGEST = `'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const png = require('pngmill');
const dir = process.argv[2];
const digest = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 16);
const attempt = (f) => { try { return f(); } catch (err) { return err.code || err.message; } };
const out = {};
for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.png')).sort()) {
  const file = fs.readFileSync(path.join(dir, name));
  const row = {};
  for (const [key, options] of [['fast', {}], ['libpng', { engine: 'libpng' }], ['rgba8', { format: 'rgba8' }]]) {
    row[key] = attempt(() => digest(png.decode(file, options).data));
  }
  const image = attempt(() => png.decode(file));
  if (typeof image === 'object') {
    for (const [key, options] of [['enc', {}], ['encLibpng', { engine: 'libpng' }], ['enc9i', { level: 9, interlace: true }], ['encPaeth', { filter: 'paeth', level: 1 }]]) {
      row[key] = attempt(() => digest(png.encode(image, options)));
    }
  }
  out[name] = row;
}
console.log(JSON.stringify(out));
`;

// Decodes each file named with the default engine and with libpng; prints,
// for each, whether the rows agree and how many images the engine inflated
// overlapped on the way (ISA-L's path: the binary's own count, a key the
// package's export object leaves out).
const LARGE_DECODE = `'use strict';
const fs = require('fs');
const path = require('path');
const png = require('pngmill');
const binding = require(Object.keys(require.cache).find((file) => file.endsWith('.node')));
const out = {};
for (const file of process.argv.slice(2)) {
  const bytes = fs.readFileSync(file);
  const before = binding.__overlappedImages();
  const rows = png.decode(bytes).data;
  const overlapped = binding.__overlappedImages() - before;
  out[path.basename(file)] = { overlapped, same: Buffer.compare(rows, png.decode(bytes, { engine: 'libpng' }).data) === 0 };
}
console.log(JSON.stringify(out));
`;

// A photograph-like picture (gradients and noise, so that every filter type
// turns up) as another encoder writes it: pngjs, with adaptive filters.
// `clear` rows at the bottom left transparent black, which deflate to a few
// bits: with some lengths the inflater has read the stream's end ahead when
// the last band begins, as with many icons.
function largeFile(width, height, colorType, clear = 0) {
  const data = Buffer.alloc(width * height * 4);
  let seed = width;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      const i = (y * width + x) * 4;
      const wave = Math.round(40 * Math.sin(x / 37) * Math.cos(y / 23));
      data[i] = (((x * 255) / width) + wave + (seed >>> 29)) & 255;
      data[i + 1] = (((y * 255) / height) - wave + ((seed >>> 26) & 3)) & 255;
      data[i + 2] = ((x ^ y) + (seed >>> 30)) & 255;
      data[i + 3] = 255 - (((x + y) >> 4) & 63);
    }
  }
  data.fill(0, (height - clear) * width * 4);
  return require(pngjsDir).PNG.sync.write({ width, height, data }, { colorType });
}

// A folder on PATH with node (the given one) and sh only: no compiler, no
// make, no python3, no pkg-config.
function barePath(dir, nodeBin) {
  fs.mkdirSync(dir, { recursive: true });
  fs.symlinkSync(nodeBin, path.join(dir, 'node'));
  fs.symlinkSync('/bin/sh', path.join(dir, 'sh'));
  for (const name of ['cc', 'c++', 'g++', 'gcc', 'clang', 'make', 'pkg-config', 'python3']) {
    assert.notStrictEqual(run('/bin/sh', ['-c', `command -v ${name}`], { env: { PATH: dir } }).status, 0, name);
  }
  return dir;
}

describe('the npm package with prebuilt binaries', () => {
  let work;
  let tarball;
  const projects = {};

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-package-'));
    // npm pack's prepack step makes the prebuilt binaries that are missing or
    // stale (all of them in a fresh clone).
    const packed = ok(npm(['pack', '--json', '--pack-destination', work], { cwd: root, env: process.env }), 'npm pack');
    const [info] = JSON.parse(packed.stdout);
    tarball = path.join(work, info.filename);
    projects.files = info.files.map((entry) => entry.path);
  });

  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  describe('each prebuilt binary', () => {
    for (const target of DEFAULT_TARGETS) {
      for (const [major, { version, abi }] of Object.entries(runtimes.LINES)) {
        test(`${target}/node.abi${abi}.node (Node.js ${version}) needs glibc ${GLIBC_FLOOR} or older alone and exports only its registration`, () => {
          const file = path.join(prebuilds, target, `node.abi${abi}.node`);
          const needed = [...run('readelf', ['-dW', file]).stdout.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
          assert.deepStrictEqual(needed.filter((lib) => !GLIBC_LIBRARIES.includes(lib)), [], `Node.js ${major}: needs ${needed}`);
          const glibc = glibcNeeded(file);
          assert.ok(compareVersions(glibc, GLIBC_FLOOR) <= 0, `needs glibc ${glibc}`);
          const defined = run('nm', ['-D', '--defined-only', file]).stdout.trim().split('\n').map((line) => line.split(' ').pop());
          assert.deepStrictEqual(defined, [`node_register_module_v${abi}`]);
          const undefinedSymbols = run('nm', ['-D', '--undefined-only', file]).stdout.trim().split('\n').map((line) => line.trim().split(' ').pop());
          assert.deepStrictEqual(undefinedSymbols.filter((name) => LIBRARY_SYMBOL.test(name)), []);
        });
      }
    }
  });

  test('the tarball holds the binaries, their manifest, the licences and the install script', () => {
    const expected = [
      ...DEFAULT_TARGETS.flatMap((target) => Object.values(runtimes.LINES).map(({ abi }) => `prebuilds/${target}/node.abi${abi}.node`)),
      'prebuilds/manifest.json',
      'licenses/libpng.txt',
      'licenses/zlib.txt',
      'licenses/libdeflate.txt',
      'licenses/isa-l.txt',
      'licenses/zopfli.txt',
      'scripts/install.js',
      'scripts/isal.js',
      'binding.gyp',
    ];
    assert.deepStrictEqual(expected.filter((file) => !projects.files.includes(file)), []);
    assert.deepStrictEqual(projects.files.filter((file) => /^(build|\.cache|test|bench|fuzz)\b/.test(file)), []);
    const manifest = JSON.parse(fs.readFileSync(path.join(root, 'prebuilds', 'manifest.json'), 'utf8'));
    for (const target of DEFAULT_TARGETS) {
      assert.match(manifest[target].glibc, /^2\.\d+$/);
      assert.ok(compareVersions(manifest[target].glibc, GLIBC_FLOOR) <= 0, `${target}: ${manifest[target].glibc}`);
      assert.deepStrictEqual(manifest[target].binaries.map((b) => b.abi), Object.values(runtimes.LINES).map(({ abi }) => Number(abi)));
      assert.strictEqual(manifest[target].static.isal, toolchain.SOURCE_PACKAGES.libisal.replace(/-[^-]*$/, ''));
    }
  });

  const installs = [];
  for (const major of [16, 20]) {
    installs.push({ major, mode: 'ignore-scripts' }, { major, mode: 'no-compiler' });
  }
  for (const { major, mode } of installs) {
    test(`Node.js ${major}: install (${mode === 'ignore-scripts' ? '--ignore-scripts' : 'no compiler, no pkg-config on PATH'}), then decode and encode`, () => {
      const node = runtimes.line(major);
      const dir = path.join(work, `node${major}-${mode}`);
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }));
      fs.writeFileSync(path.join(dir, 'round-trip.js'), ROUND_TRIP);
      let env = process.env;
      const args = ['install', tarball];
      if (mode === 'ignore-scripts') {
        args.push('--ignore-scripts');
      } else {
        // --foreground-scripts: npm shows the install script's output.
        args.push('--foreground-scripts');
        env = { ...process.env, PATH: barePath(path.join(work, `bin-node${major}`), node.bin) };
      }
      const install = ok(npm(args, { cwd: dir, env }), 'npm install');
      const installed = path.join(dir, 'node_modules', 'pngmill');
      if (mode === 'no-compiler') assert.match(install.stdout, /using the prebuilt binary for Node\.js v\d/);
      assert.deepStrictEqual(fs.readdirSync(installed).filter((name) => name.startsWith('build')), []);

      const result = ok(run(node.bin, ['round-trip.js', fixture, pngjsDir], { cwd: dir, env }), 'the round trip');
      assert.strictEqual(result.stderr, '');
      const { version, loaded } = JSON.parse(result.stdout);
      assert.strictEqual(version, `v${node.version}`);
      assert.deepStrictEqual(loaded, [path.join(fs.realpathSync(installed), 'prebuilds', 'linux-x64', `node.abi${node.abi}.node`)]);
      projects[`${major}-${mode}`] = dir;
    });
  }

  // Each line's binary on the sysroot's glibc 2.31, the oldest the
  // binaries are built against: that Node.js run by the sysroot's loader.
  for (const major of Object.keys(runtimes.LINES)) {
    test(`Node.js ${major} on glibc 2.31 loads its own prebuilt binary, decodes and encodes`, () => {
      const node = runtimes.line(major);
      const dir = projects['20-ignore-scripts'];
      assert.ok(dir, 'the Node.js 20 project installed');
      const runner = toolchain.runner('linux-x64', toolchain.sysroot('linux-x64').dir);
      const result = ok(run(runner[0], [...runner.slice(1), node.bin, 'round-trip.js', fixture, pngjsDir], { cwd: dir }), 'the round trip');
      assert.strictEqual(result.stderr, '');
      const { loaded, glibc } = JSON.parse(result.stdout);
      assert.deepStrictEqual([glibc, loaded.map((file) => path.basename(file))], ['2.31', [`node.abi${node.abi}.node`]]);
    });
  }

  // The arm64 binaries, each loaded by its own Node.js line for arm64 under
  // qemu-user, on the arm64 sysroot's glibc 2.31, from the installed package.
  for (const major of Object.keys(runtimes.LINES)) {
    test(`linux-arm64: Node.js ${major} under qemu loads its own prebuilt binary, decodes and encodes`, () => {
      const node = runtimes.line(major, 'linux-arm64');
      const dir = projects['20-ignore-scripts'];
      assert.ok(dir, 'the Node.js 20 project installed');
      const runner = toolchain.runner('linux-arm64', toolchain.sysroot('linux-arm64').dir);
      const result = ok(run(runner[0], [...runner.slice(1), node.bin, 'round-trip.js', fixture, pngjsDir], { cwd: dir }), 'the round trip');
      assert.strictEqual(result.stderr, '');
      const { loaded, glibc, arch } = JSON.parse(result.stdout);
      assert.deepStrictEqual([arch, glibc, loaded], ['arm64', '2.31', [path.join(fs.realpathSync(dir), 'node_modules', 'pngmill', 'prebuilds', 'linux-arm64', `node.abi${node.abi}.node`)]]);
      if (major === '20') {
        // The install script, as npm would run it there: it takes the binary.
        const install = ok(run(runner[0], [...runner.slice(1), node.bin, path.join('node_modules', 'pngmill', 'scripts', 'install.js')], { cwd: dir }), 'the install script');
        assert.match(install.stdout, /^pngmill: using the prebuilt binary for Node\.js v20\.\d+\.\d+ \(module ABI 115\)\n$/);
      }
    });
  }

  test('linux-arm64 and linux-x64 decode every PngSuite file to the same rows and encode the same bytes', () => {
    const dir = projects['20-ignore-scripts'];
    assert.ok(dir, 'the Node.js 20 project installed');
    fs.writeFileSync(path.join(dir, 'suite-digest.js'), SUITE_DIGEST);
    const suite = path.join(root, 'test', 'fixtures', 'pngsuite');
    const x64 = ok(run(runtimes.line(20).bin, ['suite-digest.js', suite], { cwd: dir }), 'the x64 digest');
    const runner = toolchain.runner('linux-arm64', toolchain.sysroot('linux-arm64').dir);
    const arm64 = ok(run(runner[0], [...runner.slice(1), runtimes.line(20, 'linux-arm64').bin, 'suite-digest.js', suite], { cwd: dir }), 'the arm64 digest');
    const [a, b] = [JSON.parse(x64.stdout), JSON.parse(arm64.stdout)];
    assert.ok(Object.keys(a).length > 150);
    assert.ok(Object.values(a).filter((row) => row.enc && row.enc.length === 16).length > 140, 'most files encode');
    assert.deepStrictEqual(b, a);
  });

  // ISA-L is in both binaries and works there: a fault in its build (an
  // Adler-32 that comes out wrong, say) shows only as the path giving up on
  // every file, the rows still right.
  test('large non-interlaced files from another encoder take the overlapped path on linux-x64 and linux-arm64, with libpng\'s rows', () => {
    const dir = projects['20-ignore-scripts'];
    assert.ok(dir, 'the Node.js 20 project installed');
    fs.writeFileSync(path.join(dir, 'large-decode.js'), LARGE_DECODE);
    const files = { 'rgb.png': largeFile(1024, 768, 2), 'rgba.png': largeFile(800, 600, 6) };
    for (const clear of [13, 37, 94]) files[`icon-${clear}.png`] = largeFile(512, 512, 6, clear);
    for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
    const expected = Object.fromEntries(Object.keys(files).map((name) => [name, { overlapped: 1, same: true }]));
    const x64 = ok(run(runtimes.line(20).bin, ['large-decode.js', ...Object.keys(files)], { cwd: dir }), 'the x64 decode');
    assert.deepStrictEqual(JSON.parse(x64.stdout), expected);
    const runner = toolchain.runner('linux-arm64', toolchain.sysroot('linux-arm64').dir);
    const arm64 = ok(run(runner[0], [...runner.slice(1), runtimes.line(20, 'linux-arm64').bin, 'large-decode.js', ...Object.keys(files)], { cwd: dir }), 'the arm64 decode');
    assert.deepStrictEqual(JSON.parse(arm64.stdout), expected);
  });

  // libpng's default handlers print to the C library's stderr, which the
  // binary reaches through the dynamic loader: a damaged ancillary chunk must
  // give its line.
  test('a libpng warning reaches standard error from a prebuilt binary', () => {
    const node = runtimes.line(16);
    const dir = projects['16-no-compiler'];
    assert.ok(dir, 'the Node.js 16 project installed');
    const source = `const png = require('pngmill');
      const file = require('fs').readFileSync(${JSON.stringify(path.join(root, 'test', 'fixtures', 'pngsuite', 'basn6a08.png'))});
      const text = Buffer.from([0, 0, 0, 3, 0x74, 0x45, 0x58, 0x74, 0x61, 0, 0x62, 1, 2, 3, 4]); // tEXt, wrong CRC
      const image = new png.__native_PngImage(Buffer.concat([file.subarray(0, 33), text, file.subarray(33)]));
      console.log(image.width);`;
    const result = ok(run(node.bin, ['-e', source], { cwd: dir }), 'the decode');
    assert.strictEqual(result.stdout, '32\n');
    assert.strictEqual(result.stderr, 'libpng warning: tEXt: CRC error\n');
  });

  // Everything the build from source runs ships in the package: a script
  // left out (scripts/isal.js once was) stops it with a wrong diagnosis.
  test('the installed package builds from source where a compiler is there, and loads that build', () => {
    const dir = path.join(work, 'node20-from-source');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }));
    ok(npm(['install', tarball, '--ignore-scripts'], { cwd: dir, env: process.env }), 'npm install');
    ok(npm(['rebuild', 'pngmill', '--build-from-source', '--foreground-scripts'], { cwd: dir, env: process.env }), 'npm rebuild --build-from-source');
    fs.writeFileSync(path.join(dir, 'round-trip.js'), ROUND_TRIP);
    // npm builds for the Node.js that runs it, this one.
    const result = ok(run(process.execPath, ['round-trip.js', fixture, pngjsDir], { cwd: dir }), 'the round trip');
    const installed = fs.realpathSync(path.join(dir, 'node_modules', 'pngmill'));
    assert.deepStrictEqual(JSON.parse(result.stdout).loaded, [path.join(installed, `build-v${process.versions.modules}`, 'Release', 'pngmill.node')]);
  });

  test('no prebuilt binary fits: require says how to build, the install script tries and says what to install', () => {
    const node = runtimes.line(20);
    const dir = projects['20-no-compiler'];
    assert.ok(dir, 'the Node.js 20 project installed');
    const installed = path.join(dir, 'node_modules', 'pngmill');
    // A glibc newer than any there is: this system's is too old for the binaries.
    const manifestFile = path.join(installed, 'prebuilds', 'manifest.json');
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    manifest['linux-x64'].glibc = '99.0';
    fs.writeFileSync(manifestFile, JSON.stringify(manifest));
    const env = { ...process.env, PATH: path.join(work, 'bin-node20') };

    const loaded = run(node.bin, ['-e', "require('pngmill')"], { cwd: dir, env });
    assert.notStrictEqual(loaded.status, 0);
    assert.match(loaded.stderr, /not used: it needs glibc 99\.0 and this system has 2\.\d+/);
    assert.match(loaded.stderr, /Run `npm rebuild pngmill` in your project/);
    assert.match(loaded.stderr, /blocked install scripts \(npm 12 does by default/);

    const rebuild = npm(['rebuild', 'pngmill', '--foreground-scripts'], { cwd: dir, env });
    assert.notStrictEqual(rebuild.status, 0);
    const output = rebuild.stdout + rebuild.stderr;
    assert.match(output, /building from source \(the prebuilt binary is not used: it needs glibc 99\.0/);
    assert.match(output, /sudo apt-get install g\+\+ python3 make pkg-config libpng-dev zlib1g-dev libdeflate-dev/);
  });
});
