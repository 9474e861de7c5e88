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
// of its size, before a byte of it is used; and it keeps freed blocks aside
// (which the child is told not to).
const ASAN = process.env.PNGMILL_BUILD === 'asan';
const SHADOW = ASAN ? 1 / 8 : 0;
const ENV = ASAN ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:quarantine_size_mb=0` } : {};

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
  // Text and profiles stop at the text budget and libpng's chunk limit.
  ['textBomb', ['decode', 'decode libpng', 'decodeAsync', 'readHeader', 'readHeader libpng'], false],
  ['profileBomb', ['decode', 'decode libpng', 'decodeAsync', 'readHeader'], false],
  // libpng is told to keep no sPLT (the image's chunks come from the
  // module's own walk), and holds at most 32 MiB besides.
  ['paletteBomb', ['constructor'], false],
  // A parsed palette entry costs some 100 bytes of heap: a decode parses a
  // bounded number of them, the rest stay bytes.
  ['paletteKept', ['decode', 'decode libpng', 'decodeAsync', 'readHeader', 'decode rgba8'], false],
  ['paletteKept16', ['decode', 'readHeader'], false],
  ['paletteParsed', ['decode', 'decode libpng', 'decodeAsync', 'readHeader'], false],
  // Every budget spent at once: kept chunks of both kinds, text that is
  // no UTF-8, an ICC profile. A large profile or eXIf is remembered for
  // encode by a digest, not a copy.
  ['keptBudgets', ['decode', 'decode libpng', 'decodeAsync', 'readHeader'], false],
  ['itxtInvalid', ['decode', 'decodeAsync', 'readHeader'], false],
  ['everyBudget', ['decode', 'decode libpng', 'readHeader', 'constructor', 'decodeInto', 'decodeIntoAsync'], false],
  // Tiny chunks cost more as values than as bytes: a number of them is kept.
  ['manyTimesLarge', ['decode', 'decode libpng', 'decodeAsync', 'readHeader'], false],
  // Into the caller's memory (held before the call): at most a block of
  // the image's size besides.
  ['rgba8Quarter', ['decodeInto', 'decodeIntoAsync', 'decodeInto rgba8', 'decodeInto libpng'], false],
  ['rowClear', ['decodeInto', 'decodeInto libpng', 'readFile'], true],
  ['rowClearExif', ['decodeIntoAsync', 'readFile'], true],
  ['textBomb', ['readFile'], false],
  // Frames: the sizes of everything asked for are weighed before anything
  // is made, the acTL's count is not believed.
  ['manyFrames', ['decodeFrames', 'decodeFrames compose', 'iterateFrames compose'], true],
  ['manyFrames', ['decode', 'decode libpng'], false],
  ['manyFramesTold', ['decodeFrames', 'decodeFramesAsync', 'iterateFrames', 'iterateFramesAsync'], false],
  ['manyFramesTold', ['decodeFrames compose', 'iterateFrames compose'], true],
  // Composed frames on a canvas of 128 MiB: the last frame is the working
  // canvas itself, an iterator's step composes into the frame it returns.
  ['fourFramesLargeCanvas', ['decodeFrames compose', 'decodeFramesAsync compose'], false],
  ['manyFramesLargeCanvas', ['iterateFrames compose', 'iterateFramesAsync compose', 'iterateFrames compose second', 'iterateFramesAsync compose second'], false],
  // A canvas wider than libpng allows is refused before it is made.
  ['wideCanvas', ['decodeFrames compose', 'iterateFrames compose', 'decodeFramesAsync compose'], true],
  // The encoders and the operations on a 256 MiB image: what they make, and
  // no copy of what they are given.
  ['bigImage', ['encode', 'encode libpng', 'encodeAsync', 'encodeAnimation', 'encodeAnimationAsync'], false],
  ['bigImage', ['crop', 'canvas', 'extend', 'fill', 'copy'], false],
];

// optimize returns a file, far smaller than the image it decodes: it holds
// that image, at most an eighth more, and twice the margin (its trials run
// on up to 8 threads, each with its strips and deflate state). Under
// AddressSanitizer the shadow of each image-sized block it makes stays
// resident: up to one image more there (557 MiB for 256 MiB of pixels).
const OPTIMIZE_SHADOW = ASAN ? 1 : 0;
const OPTIMIZE_CASES = [
  ['rgba8Quarter', ['optimize', 'optimizeAsync', 'optimize interlace'], false],
  ['bitsQuarter', ['optimize'], false],
  ['adam7FirstPass', ['optimize'], true],
  ['rgba16', ['optimize', 'optimizeAsync'], true],
  ['textBomb', ['optimize'], false],
  ['paletteKept', ['optimize'], false],
  ['manyFrames', ['optimize'], false],
];

function measure(file, call) {
  const child = runChild('', { args: ['--expose-gc', path.join(__dirname, 'hardening', 'peak.js'), file, call], env: ENV });
  assert.strictEqual(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

for (const [file, calls, refused] of CASES) {
  test(`${file}: ${calls.join(', ')}: within the output and ${MARGIN / MiB} MiB`, () => {
    for (const call of calls) {
      const result = measure(file, call);
      const label = `${call}: ${(result.peak / MiB).toFixed(1)} MiB peak for ${(result.output / MiB).toFixed(1)} MiB returned`;
      assert.strictEqual(result.code !== null, refused, `${label} (${result.code})`);
      assert.ok(result.peak <= result.output + MARGIN + result.claimed * SHADOW, label);
    }
  });
}

for (const [file, calls, refused] of OPTIMIZE_CASES) {
  test(`${file}: ${calls.join(', ')}: within the decoded image, an eighth more and ${(2 * MARGIN) / MiB} MiB`, () => {
    for (const call of calls) {
      const result = measure(file, call);
      const label = `${call}: ${(result.peak / MiB).toFixed(1)} MiB peak for ${(result.claimed / MiB).toFixed(1)} MiB of pixels`;
      assert.strictEqual(result.code !== null, refused, `${label} (${result.code})`);
      assert.ok(result.peak <= result.output + result.claimed * (9 / 8 + OPTIMIZE_SHADOW) + 2 * MARGIN, label);
    }
  });
}

// What an array claims is not reserved before its entries are read.
test('a frames array of 2^32 - 1 holes is refused at its first hole', () => {
  const png = require('..');
  const options = { width: 1, height: 1, colorType: 6, bitDepth: 8 };
  assert.throws(() => png.__native_encode_animation(options, new Array(2 ** 32 - 1)),
    { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: 'frames[0] must be an object.' });
});
