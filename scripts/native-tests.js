'use strict';
// `npm run test:native`: the GoogleTest programs under test/native/, one per
// *_test.cc, over the engine-free cores only (no Node.js include path, so a
// core that includes nan.h does not build here). Each names the core files
// it links in its first line (`// sources: ...`), like the fuzz harnesses.
// Built with g++ and ASan/UBSan, then run; any failure or report fails.
//
//   node scripts/native-tests.js [--arm64] [name_test ...]
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const testDir = path.join(root, 'test', 'native');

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
  const isal = require('./isal');
  return [...execFileSync('pkg-config', ['--cflags', '--libs', 'libpng', 'zlib', 'libdeflate'], { encoding: 'utf8' })
    .trim().split(/\s+/), ...isal.flags(false), ...isal.flags(true)];
}

// How each program is built and run: with g++ and the sanitizers for this
// machine, or (--arm64) with clang for aarch64 against the arm64 sysroot and
// the libraries of the prebuilt binaries (ISA-L among them), run under
// qemu-user, where the Neon kernels and ISA-L's aarch64 code are the ones
// checked. The sanitizers are left out there: under
// emulation they would cost minutes.
async function setup(arm64) {
  if (!arm64) {
    return {
      outDir: path.join(root, 'build-native'),
      compile: (program, binary) => ['g++', [
        '-std=c++17', '-g', '-O1', '-fno-omit-frame-pointer', '-fsanitize=address,undefined', '-fno-sanitize-recover=all',
        '-Wall', '-Wextra', `-I${path.join(root, 'src')}`, program.file, ...program.sources, ...libraryFlags(),
        '-lgtest', '-lgtest_main', '-pthread', '-o', binary,
      ]],
      run: (binary) => [binary, []],
    };
  }
  const toolchain = require('./toolchain');
  const libs = await toolchain.libraries('linux-arm64');
  const { CXX } = toolchain.compilers('linux-arm64', libs.sysroot);
  const [cxx, ...targetFlags] = CXX.replace(/^ccache /, '').split(' ');
  const runner = toolchain.runner('linux-arm64', libs.sysroot);
  return {
    outDir: path.join(root, 'build-native-arm64'),
    compile: (program, binary) => [cxx, [
      ...targetFlags, '-fuse-ld=lld', '-std=c++17', '-g', '-O1', '-Wall', '-Wextra', `-I${path.join(root, 'src')}`,
      `-I${libs.include}`, ...libs.defines, program.file, ...program.sources, ...libs.lib, '-lm', '-lgtest', '-lgtest_main', '-pthread',
      '-o', binary,
    ]],
    run: (binary) => [runner[0], [...runner.slice(1), binary]],
  };
}

function buildAndRun(program, how) {
  fs.mkdirSync(how.outDir, { recursive: true });
  const binary = path.join(how.outDir, program.name);
  const [compiler, args] = how.compile(program, binary);
  const compile = spawnSync(compiler, args, { cwd: root, stdio: 'inherit' });
  if (compile.status !== 0) return false;
  const [command, runArgs] = how.run(binary);
  const run = spawnSync(command, runArgs, { cwd: root, stdio: 'inherit', env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1' } });
  return run.status === 0;
}

async function main(argv) {
  const arm64 = argv.includes('--arm64');
  const how = await setup(arm64);
  let ok = true;
  for (const program of programs(argv.filter((arg) => arg !== '--arm64'))) {
    console.log(`=== ${program.name}${arm64 ? ' (arm64, under qemu)' : ''}`);
    ok = buildAndRun(program, how) && ok;
  }
  return ok;
}

main(process.argv.slice(2)).then((ok) => {
  if (!ok) process.exit(1);
}, (err) => {
  console.error(`pngmill native tests: ${err.message}`);
  process.exit(1);
});
