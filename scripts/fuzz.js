'use strict';
// Fuzzing of the engine-free cores (fuzz/*_fuzzer.cc).
//
//   node scripts/fuzz.js [--seconds N] [--seed S] [name...]
//                                                  libFuzzer (clang), N seconds
//                                                  each (default 60), linked with
//                                                  the instrumented libpng; seed
//                                                  S (default 1, so that a run
//                                                  from an empty corpus can be
//                                                  repeated; 0 picks one)
//   node scripts/fuzz.js --system-libpng ...       the same, linked with the
//                                                  system's libpng (to compare)
//   node scripts/fuzz.js --replay [name...]        g++ + ASan/UBSan, no libFuzzer:
//                                                  runs the seeds and the crash
//                                                  corpus once through each harness
//                                                  (system libpng)
//
// libFuzzer learns only from instrumented code, and the system's libpng is
// not: linked with it, the decode harness sees the module's own edges and
// nothing of the decoder's branches. So the fuzz runs link a libpng built from
// Debian's source of the installed version with coverage and the sanitizers
// (scripts/libpng-fuzz.js, cached in .cache/), its headers first on the
// include path so that the harness and the library agree on every struct.
// The replay needs no coverage and keeps to the system's libpng.
//
// Each harness names the core files it links in its first line
// (`// sources: ...`). Seeds: fuzz/seeds/<name>/ plus, for the decoder, the
// PngSuite and the test fixtures. Inputs that crashed once live in
// fuzz/crashers/<name>/ and are replayed forever. Working corpora and binaries
// go to fuzz/out/ (ignored by git).
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const isal = require('./isal');
const { instrumentedLibpng } = require('./libpng-fuzz');

const root = path.join(__dirname, '..');
const fuzzDir = path.join(root, 'fuzz');
const outDir = path.join(fuzzDir, 'out');

function harnesses(only) {
  return fs
    .readdirSync(fuzzDir)
    .filter((file) => file.endsWith('_fuzzer.cc'))
    .map((file) => {
      const name = file.replace(/_fuzzer\.cc$/, '');
      const first = fs.readFileSync(path.join(fuzzDir, file), 'utf8').split('\n')[0];
      const match = /^\/\/ sources:(.*)$/.exec(first);
      if (!match) throw new Error(`${file}: the first line must be "// sources: ..."`);
      return { name, file: path.join('fuzz', file), sources: match[1].trim().split(/\s+/).filter(Boolean) };
    })
    .filter((h) => only.length === 0 || only.includes(h.name));
}

function pkgConfig(...args) {
  return execFileSync('pkg-config', args, { encoding: 'utf8' }).trim().split(/\s+/).filter(Boolean);
}

// Compiler and linker flags for libpng, zlib and libdeflate: { cflags, libs }.
// ISA-L too where the system has it, as in the addon's build.
function systemLibpng() {
  return {
    cflags: [...pkgConfig('--cflags', 'libpng', 'zlib', 'libdeflate'), ...isal.flags(false)],
    libs: [...pkgConfig('--libs', 'libpng', 'zlib', 'libdeflate'), '-lzopfli', ...isal.flags(true)],
  };
}

function fuzzLibpng(built) {
  return {
    cflags: [`-I${built.include}`, ...pkgConfig('--cflags', 'zlib', 'libdeflate'), ...isal.flags(false)],
    libs: [built.lib, ...pkgConfig('--libs', 'zlib', 'libdeflate'), '-lzopfli', '-lm', ...isal.flags(true)],
  };
}

function seedDirs(name) {
  const dirs = [path.join(fuzzDir, 'seeds', name), path.join(fuzzDir, 'crashers', name)];
  if (name === 'decode') {
    // Every PNG the tests use: the PngSuite, hostile files, former crashers.
    const fixtures = path.join(root, 'test', 'fixtures');
    for (const entry of fs.readdirSync(fixtures, { withFileTypes: true })) {
      if (entry.isDirectory()) dirs.push(path.join(fixtures, entry.name));
    }
  }
  return dirs.filter((dir) => fs.existsSync(dir));
}

function compile(compiler, flags, harness, extra, png, output) {
  fs.mkdirSync(outDir, { recursive: true });
  const args = [
    '-std=c++17', '-g', '-O1', '-fno-omit-frame-pointer', ...flags, ...png.cflags, `-I${path.join(root, 'src')}`,
    harness.file, ...harness.sources, ...extra, ...png.libs, '-pthread', '-o', output,
  ];
  const result = spawnSync(compiler, args, { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) throw new Error(`building ${harness.name} failed`);
}

// Only regular files, so the PngSuite folder's LICENSE and README count as
// seeds too: harmless and a little variety.
function filesIn(dir) {
  return fs.readdirSync(dir).map((n) => path.join(dir, n)).filter((f) => fs.statSync(f).isFile());
}

function replay(harness) {
  const binary = path.join(outDir, `${harness.name}_replay`);
  compile('g++', ['-fsanitize=address,undefined', '-fno-sanitize-recover=all'], harness,
    [path.join('fuzz', 'replay_main.cc')], systemLibpng(), binary);
  const inputs = seedDirs(harness.name).flatMap(filesIn);
  const result = spawnSync(binary, inputs, {
    cwd: root,
    encoding: 'utf8',
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const reports = result.stderr.split('\n').filter((l) => /Sanitizer|runtime error/.test(l));
  const ok = result.status === 0 && reports.length === 0;
  console.log(`${harness.name}: ${result.stdout.trim()}${ok ? '' : ' -- FAILED'}`);
  if (!ok) console.log(result.stderr.split('\n').filter((l) => !/^libpng (warning|error)/.test(l)).join('\n'));
  return ok;
}

// The memory budget of one input, the rule the module keeps (README,
// "Memory"): a call holds at most what it returns plus BUDGET_MB. An input is
// at most MAX_LEN bytes, and image data inflates to at most 1032 bytes a
// byte, so no decode of one returns more than OUTPUT_MB; the harnesses keep
// their own outputs (composed canvases, filled blocks, encoder images) below
// that too. An allocation past BUDGET_MB + OUTPUT_MB, or a resident set past
// the sanitizer runtime's and libFuzzer's own RUNTIME_MB plus two outputs
// (what a harness keeps to compare) and the budget, is a regression of the
// rule: libFuzzer reports it as a crash, with the input.
const MAX_LEN = 16400;
const BUDGET_MB = 64;
const OUTPUT_MB = Math.ceil((MAX_LEN * 1032) / 2 ** 20);
const RUNTIME_MB = 256;
const MALLOC_LIMIT_MB = BUDGET_MB + OUTPUT_MB;
const RSS_LIMIT_MB = RUNTIME_MB + 2 * OUTPUT_MB + BUDGET_MB;

function fuzz(harness, seconds, seed, png) {
  const binary = path.join(outDir, `${harness.name}_fuzzer`);
  compile('clang++', ['-fsanitize=fuzzer,address,undefined', '-fno-sanitize-recover=all'], harness, [], png, binary);
  const corpus = path.join(outDir, `corpus-${harness.name}`);
  const artifacts = path.join(outDir, `artifacts-${harness.name}`);
  fs.mkdirSync(corpus, { recursive: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const result = spawnSync(binary, [
    `-max_total_time=${seconds}`, `-seed=${seed}`, '-print_final_stats=1', '-close_fd_mask=2',
    // Room for a 64 × 64 RGBA image in the encoder's and pixel harnesses.
    `-max_len=${MAX_LEN}`,
    `-malloc_limit_mb=${MALLOC_LIMIT_MB}`, `-rss_limit_mb=${RSS_LIMIT_MB}`,
    `-artifact_prefix=${artifacts}/`, corpus, ...seedDirs(harness.name),
  ], {
    cwd: root,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    // Freed blocks held in ASan's quarantine would count against the limit.
    env: { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:quarantine_size_mb=16` },
  });
  const output = result.stdout + result.stderr;
  const runs = /stat::number_of_executed_units:\s*(\d+)/.exec(output);
  // The coverage reached: the last status line's edge count.
  const cov = [...output.matchAll(/^#\d+\s+\S+\s+cov: (\d+)/gm)].pop();
  const ok = result.status === 0;
  console.log(`${harness.name}: ${runs ? runs[1] : '?'} executions in ${seconds} s, ` +
    `cov: ${cov ? cov[1] : '?'} edges${ok ? '' : ' -- CRASH'}`);
  if (!ok) {
    console.log(output.split('\n').filter((l) => !/^#\d+/.test(l)).slice(-60).join('\n'));
    console.log(`crashing input saved under ${path.relative(root, artifacts)}/; ` +
      `copy it to fuzz/crashers/${harness.name}/ once fixed`);
  }
  return ok;
}

function libpngForFuzzing(argv) {
  if (argv.includes('--system-libpng')) {
    console.log('libpng: the system\'s (not instrumented: coverage of the module\'s own code only)');
    return systemLibpng();
  }
  const built = instrumentedLibpng();
  console.log(`libpng: ${built.version} with ${built.cflags.join(' ')}` +
    `${built.version === built.installed ? '' : ` (installed: ${built.installed})`}, ` +
    `${path.relative(root, built.lib)}`);
  return fuzzLibpng(built);
}

function main(argv) {
  const replayOnly = argv.includes('--replay');
  const secondsAt = argv.indexOf('--seconds');
  const seconds = secondsAt >= 0 ? Number(argv[secondsAt + 1]) : 60;
  const seedAt = argv.indexOf('--seed');
  const seed = seedAt >= 0 ? Number(argv[seedAt + 1]) : 1;
  const valueAt = new Set([secondsAt, seedAt].filter((at) => at >= 0).map((at) => at + 1));
  const names = argv.filter((a, i) => !a.startsWith('--') && !valueAt.has(i));
  const png = replayOnly ? null : libpngForFuzzing(argv);
  let ok = true;
  for (const harness of harnesses(names)) ok = (replayOnly ? replay(harness) : fuzz(harness, seconds, seed, png)) && ok;
  return ok;
}

try {
  if (!main(process.argv.slice(2))) process.exit(1);
} catch (err) {
  console.error(err.message);
  process.exit(1);
}
