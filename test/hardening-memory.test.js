'use strict';
// The memory budget: whatever a file claims, one call holds at most what it
// returns plus a fixed margin. Each call runs in a child process of its own
// (test/hardening/peak.js), which measures the peak of its resident memory
// over what it held just before; the hostile files are built there
// (test/hardening/hostile.js). One case at a time: some of them return a
// gigabyte.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { runChild } = require('./helpers/run-child');

const MiB = 2 ** 20;
const MARGIN = 64 * MiB;
// AddressSanitizer writes the shadow of every block it hands out, an eighth
// of its size, before a byte of it is used.
const SHADOW = process.env.PNGMILL_BUILD === 'asan' ? 1 / 8 : 0;

// [file, calls, whether each call refuses the file]
const CASES = [
  // A page of the pixel block is first written by the row decoded into it.
  ['rowClear', ['constructor', 'decode', 'decode libpng'], true],
  ['rowClearExif', ['constructor', 'decode', 'decode libpng'], true],
  // An Adam7 pass writes across the whole block: a file whose data cannot
  // fill the image gets no block.
  ['adam7FirstPass', ['constructor', 'decode', 'decode libpng'], true],
  ['adam7FirstPassExif', ['decode'], true],
  // The engine's working blocks (the inflated rows, the image before its
  // conversion) count against the margin: past it, a row at a time.
  ['adam7Rgba16', ['decode rgba8', 'decode rgba8 libpng'], false],
  ['rgba16', ['decode rgba8'], false],
  ['adam7Rgba8', ['decode', 'decode libpng'], false],
];

function measure(file, call) {
  const child = runChild('', { args: ['--expose-gc', path.join(__dirname, 'hardening', 'peak.js'), file, call] });
  assert.strictEqual(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

for (const [file, calls, refused] of CASES) {
  test(`${file}: every call within its output and ${MARGIN / MiB} MiB`, () => {
    for (const call of calls) {
      const result = measure(file, call);
      const label = `${call}: ${(result.peak / MiB).toFixed(1)} MiB peak for ${(result.output / MiB).toFixed(1)} MiB returned`;
      assert.strictEqual(result.code !== null, refused, `${label} (${result.code})`);
      assert.ok(result.peak <= result.output + MARGIN + result.claimed * SHADOW, label);
    }
  });
}
