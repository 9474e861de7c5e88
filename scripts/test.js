'use strict';
// `npm test`: installs the dependencies, builds the addon for this machine's
// Node.js and for Node.js 16 (module ABI 93), runs the lint, and runs the test
// suite on both.
// `npm test -- --asan` (npm run test:asan): builds with AddressSanitizer and
// UBSan and runs the suite on this machine's Node.js with the sanitizer
// runtime preloaded; any report fails the run.
const { execFileSync, spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ensureBuilds, root } = require('./setup');
const runtimes = require('./runtimes');
const { repeatOnToolFailure } = require('../test/helpers/lsan');

function testFiles() {
  const dir = path.join(root, 'test');
  return fs
    .readdirSync(dir)
    .filter((name) => name.endsWith('.test.js'))
    .sort()
    .map((name) => path.join('test', name));
}

// What a test file writes to standard error reaches the runner's output as
// "# " lines. libpng writes its errors and warnings there, so a test that
// expects them catches them in a child process and checks them
// (test/helpers/stderr-child.js, decode-child.js); one that reaches the
// runner fails the run, which stays readable that way.
const LIBPNG_LINE = /^# libpng (error|warning): .*$/gm;

function runSuite(label, nodeBin, env) {
  console.log(`\n=== tests on ${label}`);
  return new Promise((resolve) => {
    const child = spawn(nodeBin, ['--test', ...testFiles()], {
      cwd: root,
      env: { ...process.env, ...env },
      stdio: ['inherit', 'pipe', 'pipe'],
    });
    const stray = [];
    const watch = (stream, out) => {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (text) => {
        out.write(text);
        const lines = (rest + text).split('\n');
        rest = lines.pop();
        for (const line of lines) if (LIBPNG_LINE.test(line)) stray.push(line);
        LIBPNG_LINE.lastIndex = 0;
      });
    };
    watch(child.stdout, process.stdout);
    watch(child.stderr, process.stderr);
    child.on('close', (status) => {
      if (status !== 0) {
        console.error(`\n=== tests on ${label} FAILED`);
        resolve(false);
      } else if (stray.length > 0) {
        console.error(`\n=== tests on ${label} FAILED: ${stray.length} lines of libpng's standard error reached the runner, ` +
          `first: ${stray[0]}\n    (catch them in a child process: test/helpers/stderr-child.js)`);
        resolve(false);
      } else {
        resolve(true);
      }
    });
  });
}

// The runner process of `node --test` loses memory of its own, which
// LeakSanitizer reports at its exit, so the sanitizer run starts each test
// file itself; node:test still runs every test in it and sets the exit code.
function runFilesDirectly(label, nodeBin, env) {
  console.log(`\n=== tests on ${label}`);
  let passed = 0;
  let failed = 0;
  for (const file of testFiles()) {
    // Standard error is collected to tell a fault of the leak check's own
    // tracer from a report, then passed on as it is.
    const result = repeatOnToolFailure(() => {
      const run = spawnSync(nodeBin, [file], {
        cwd: root,
        env: { ...process.env, ...env },
        stdio: ['inherit', 'inherit', 'pipe'],
        encoding: 'utf8',
        maxBuffer: 256 * 2 ** 20,
      });
      process.stderr.write(run.stderr || '');
      return run;
    }, file);
    if (result.status === 0) {
      passed++;
    } else {
      failed++;
      console.error(`=== ${file} FAILED (status ${result.status}, signal ${result.signal})`);
    }
  }
  console.log(`\nsanitizer run: ${passed} passed, ${failed} failed`);
  return failed === 0;
}

function sanitizerEnv() {
  const lib = (name) => execFileSync('gcc', [`-print-file-name=${name}`], { encoding: 'utf8' }).trim();
  return {
    PNGMILL_BUILD: 'asan',
    LD_PRELOAD: `${lib('libasan.so')}:${lib('libubsan.so')}`,
    ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=0:exitcode=23',
    LSAN_OPTIONS: `suppressions=${path.join(root, 'test', 'lsan.supp')}:print_suppressions=0`,
    UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1:exitcode=24',
  };
}

// clang-format and ESLint (`npm run lint`), before the suites: a change that
// passes the tests but not the lint fails here, not in CI.
function lint() {
  console.log('\n=== lint');
  const result = spawnSync('npm', ['run', '--silent', 'lint'], { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) console.error('\n=== lint FAILED (npm run lint)');
  return result.status === 0;
}

async function main(argv) {
  if (argv.includes('--asan')) {
    ensureBuilds(['asan']);
    return runFilesDirectly(`Node.js ${process.version} with ASan/UBSan`, process.execPath, sanitizerEnv());
  }
  ensureBuilds(['current', 'node16']);
  const linted = lint();
  const current = await runSuite(`Node.js ${process.version}`, process.execPath, {});
  const node16 = await runSuite(`Node.js ${runtimes.NODE16_VERSION}`, runtimes.node16().bin, {});
  return linted && current && node16;
}

main(process.argv.slice(2)).then((ok) => {
  if (!ok) process.exit(1);
});
