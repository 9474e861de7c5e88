'use strict';
// `npm run test:native`: the GoogleTest programs under test/native/, one per
// *_test.cc, over the engine-free cores only (no Node.js include path, so a
// core that includes nan.h does not build here). Each names the core files
// it links in its first line (`// sources: ...`), like the fuzz harnesses.
// Built with g++ and ASan/UBSan, then run; any failure or report fails.
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const testDir = path.join(root, 'test', 'native');
const outDir = path.join(root, 'build-native');

function programs(only) {
  if (!fs.existsSync(testDir)) return [];
  return fs.readdirSync(testDir)
    .filter((file) => file.endsWith('_test.cc'))
    .sort()
    .map((file) => {
      const first = fs.readFileSync(path.join(testDir, file), 'utf8').split('\n')[0];
      const match = /^\/\/ sources:(.*)$/.exec(first);
      if (!match) throw new Error(`${file}: the first line must be "// sources: ..."`);
      return { name: file.replace(/\.cc$/, ''), file: path.join('test', 'native', file), sources: match[1].trim().split(/\s+/).filter(Boolean) };
    })
    .filter((p) => only.length === 0 || only.includes(p.name));
}

function libraryFlags() {
  return execFileSync('pkg-config', ['--cflags', '--libs', 'libpng', 'zlib', 'libdeflate'], { encoding: 'utf8' })
    .trim().split(/\s+/);
}

function buildAndRun(program) {
  fs.mkdirSync(outDir, { recursive: true });
  const binary = path.join(outDir, program.name);
  const compile = spawnSync('g++', [
    '-std=c++17', '-g', '-O1', '-fno-omit-frame-pointer', '-fsanitize=address,undefined', '-fno-sanitize-recover=all',
    '-Wall', '-Wextra', `-I${path.join(root, 'src')}`, program.file, ...program.sources, ...libraryFlags(),
    '-lgtest', '-lgtest_main', '-pthread', '-o', binary,
  ], { cwd: root, stdio: 'inherit' });
  if (compile.status !== 0) return false;
  const run = spawnSync(binary, [], { cwd: root, stdio: 'inherit', env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1' } });
  return run.status === 0;
}

function main(argv) {
  let ok = true;
  for (const program of programs(argv)) {
    console.log(`=== ${program.name}`);
    ok = buildAndRun(program) && ok;
  }
  return ok;
}

if (!main(process.argv.slice(2))) process.exit(1);
