'use strict';
// A slice of the test suite on arm64: the decode, encode and operation tables
// run by Node.js 20 for arm64 under qemu-user, on the arm64 sysroot's glibc,
// against prebuilds/linux-arm64/ (npm run prebuild makes it). Each file runs
// in the emulated Node.js itself, not under `node --test`, whose child
// processes would need a binfmt handler; the tests' own children go through
// the emulator too (scripts/qemu-child.js).
//
//   node scripts/qemu-tests.js [test/file.test.js ...]
const { spawnSync } = require('child_process');
const path = require('path');
const runtimes = require('./runtimes');
const toolchain = require('./toolchain');

const root = path.join(__dirname, '..');
const SLICE = [
  'test/pngsuite.test.js', 'test/api-decode.test.js', 'test/api-encode.test.js', 'test/native-encode.test.js',
  'test/api-ops.test.js', 'test/pixels.test.js',
];

function main(argv) {
  const files = argv.length > 0 ? argv : SLICE;
  const node = runtimes.line(20, 'linux-arm64');
  const runner = toolchain.runner('linux-arm64', toolchain.sysroot('linux-arm64').dir);
  let passed = 0;
  let failed = 0;
  const started = Date.now();
  for (const file of files) {
    const t0 = Date.now();
    const result = spawnSync(runner[0], [...runner.slice(1), node.bin, '--require', path.join(__dirname, 'qemu-child.js'), file], {
      cwd: root,
      env: { ...process.env, PNGMILL_BUILD: 'prebuilt', PNGMILL_QEMU: JSON.stringify(runner) },
      stdio: ['ignore', 'pipe', 'inherit'],
      encoding: 'utf8',
      maxBuffer: 64 * 2 ** 20,
    });
    const counts = (key) => Number((new RegExp(`^# ${key} (\\d+)$`, 'm').exec(result.stdout) || [0, 0])[1]);
    const seconds = ((Date.now() - t0) / 1000).toFixed(1);
    if (result.status === 0 && counts('fail') === 0) {
      passed += counts('pass');
      console.log(`ok ${file} (${counts('pass')} tests, ${seconds} s)`);
    } else {
      failed += Math.max(1, counts('fail'));
      process.stdout.write(result.stdout);
      console.log(`FAILED ${file} (status ${result.status}, ${seconds} s)`);
    }
  }
  console.log(`arm64 under qemu (Node.js ${node.version}), ${((Date.now() - started) / 1000).toFixed(1)} s:`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

if (!main(process.argv.slice(2))) process.exit(1);
