'use strict';
// How every handler converts its numeric arguments, shown on the pixel
// operations, whose results make each converted value visible.
const test = require('node:test');
const assert = require('node:assert');
const vm = require('vm');
const {
  __native_copy: copy,
  __native_fill: fill,
  __native_resize: resize,
} = require('..');
const { stepsInChild } = require('./helpers/stderr-child');

const SIZE = 'Width and height do not match buffer size.';
const COLOR = "Fill color doesn't match expected color type.";
const FILL_OUTSIDE = 'Fill rectangle lies outside the image.';
const hex = (s) => Buffer.from(s.replace(/ /g, ''), 'hex');

// Fills column x of a 16 x 1 image with 9; the result, or the error message.
function fillColumn(x) {
  const image = Buffer.alloc(16);
  try {
    fill(image, 16, 1, x, 0, 1, 1, [9], 8);
  } catch (err) {
    return err.message;
  }
  return image.indexOf(9);
}

test('numbers go through ToUint32', () => {
  const cases = [
    [-1, 4294967295],
    [-4294967295, 1],
    [2 ** 32 + 3, 3],
    [3.9, 3],
    [-0.5, 0],
    ['12', 12],
    [' 12 ', 12],
    ['0x0c', 12],
    ['twelve', 0],
    [undefined, 0],
    [null, 0],
    [NaN, 0],
    [Infinity, 0],
    [true, 1],
    [[5], 5],
    [{ valueOf: () => 7 }, 7],
  ];
  for (const [value, expected] of cases) {
    assert.deepStrictEqual(fillColumn(value), fillColumn(expected), `${String(value)} reads as ${expected}`);
  }
  assert.strictEqual(fillColumn(12), 12);
  assert.strictEqual(fillColumn(4294967295), FILL_OUTSIDE);
});

// Values and what ToUint32 makes of them, as source: the encode calls run in a
// child process, which sees what libpng writes to standard error, and build
// the same table from it. Non-Numbers that convert to negative integers once
// read as 0 here.
const WRAPPING_SOURCE = `[
  [-1, 4294967295],
  ['-1', 4294967295],
  [[-1], 4294967295],
  [{ valueOf: () => -1 }, 4294967295],
  ['-2147483649', 2147483647],
  [2 ** 32 + 5, 5],
  [-0.5, 0],
  ['0x10', 16],
  [' 12 ', 12],
  [NaN, 0],
  [Infinity, 0],
  [true, 1],
  [null, 0],
  [undefined, 0],
  [1.9, 1],
  [-1.9, 4294967295],
]`;

test('every value goes through ToNumber and then wraps modulo 2^32, in every reader', () => {
  const cases = vm.runInThisContext(WRAPPING_SOURCE);
  for (const [value, expected] of cases) {
    const name = `${typeof value} ${JSON.stringify(value) ?? String(value)}`;
    assert.strictEqual(value >>> 0, expected, `the table itself: ${name}`);
    // A colour element at bit depth 32 is written whole, most significant byte first.
    const pixel = Buffer.alloc(4);
    fill(pixel, 1, 1, 0, 0, 1, 1, [value], 32);
    assert.strictEqual(pixel.readUInt32BE(0), expected, `fill colour: ${name}`);
    // An argument: fill's x (4294967295 and 2147483647 lie outside the image).
    assert.deepStrictEqual(fillColumn(value), fillColumn(expected), `fill x: ${name}`);
  }
  assert.notDeepStrictEqual(fillColumn(4294967295), fillColumn(0));
  // encode's level (4294967295 is -1, zlib's default level; 0 stores) and
  // width (4294967295 fails, 4 encodes a 4 x 4 image), each with the value
  // and with what it wraps to, then levels the readers tell apart.
  const results = stepsInChild(`
    const pixels = Buffer.alloc(4 * 4 * 3, 0x5a);
    const encode = (...args) => png.__native_encode(pixels, ...args).toString('base64');
    steps = ${WRAPPING_SOURCE}.flatMap(([value, expected]) => [
      () => encode(4, 4, false, value, 0), () => encode(4, 4, false, expected, 0),
      () => encode(value, 4, false, 9, 0), () => encode(expected, 4, false, 9, 0),
    ]).concat([() => encode(4, 4, false, -1, 0), () => encode(4, 4, false, 0, 0)]);
  `);
  cases.forEach(([value], i) => {
    const name = `${typeof value} ${JSON.stringify(value) ?? String(value)}`;
    const [level, levelWrapped, width, widthWrapped] = results.slice(i * 4, i * 4 + 4);
    assert.deepStrictEqual(level, levelWrapped, `encode level: ${name}`);
    assert.deepStrictEqual(width, widthWrapped, `encode width: ${name}`);
  });
  const [defaultLevel, stored] = results.slice(-2);
  assert.notDeepStrictEqual(defaultLevel.value, stored.value);
  // A level zlib refuses and a width libpng refuses write libpng's one line;
  // the module's own refusals (a buffer of the wrong size) and successes
  // write nothing.
  const refused = (error) => error !== null && error.message === 'Error encoding PNG.';
  results.forEach(({ error, stderr }, i) => {
    const line = i % 4 < 2 ? 'libpng error: bad parameters to zlib\n' : 'libpng error: Invalid IHDR data\n';
    assert.strictEqual(stderr, refused(error) ? line : '', `step ${i}: ${error && error.message}`);
  });
  assert.ok(results.some((r) => refused(r.error)));
});

test('an argument that is not passed reads as undefined, that is 0', () => {
  const dest = Buffer.alloc(4, 0xee);
  copy(Buffer.alloc(4), dest, 2, 2, 2); // the rectangle is 0 x 0
  assert.deepStrictEqual(dest, Buffer.alloc(4, 0xee));
  // A missing bit depth is 0, which no colour matches; a missing size is 0 x 0.
  assert.throws(() => resize(Buffer.alloc(4), 2, 2, 1, 1, 0, 0, 0, 0, 0, 0, [7]), { message: COLOR });
  assert.throws(() => fill(Buffer.alloc(4)), { message: SIZE });
});

test('a conversion that throws reads as 0: the operation goes on, then the caller gets the exception', () => {
  const own = new Error('valueOf');
  const cases = [
    ['a Symbol', () => Symbol('x'), TypeError],
    ['a BigInt', () => 5n, TypeError],
    ['a throwing valueOf', () => ({ valueOf() { throw own; } }), (err) => err === own],
  ];
  for (const [name, bad, expected] of cases) {
    // copy: source x reads 0, so the rectangle starts at column 0.
    const dest = Buffer.alloc(2);
    assert.throws(() => copy(hex('0102 0304'), dest, 2, 2, 2, 2, bad(), 1, 2, 1, 0, 0), expected, `copy: ${name}`);
    assert.deepStrictEqual(dest, hex('0304'), `copy: ${name}`);
    // fill: x reads 0.
    const image = Buffer.alloc(4);
    assert.throws(() => fill(image, 4, 1, bad(), 0, 1, 1, [9], 8), expected, `fill: ${name}`);
    assert.deepStrictEqual(image, hex('09000000'), `fill: ${name}`);
    // resize: the canvas is built with destination x 0 but never reaches the caller.
    assert.throws(() => resize(hex('01'), 1, 1, 2, 1, bad(), 0, 0, 0, 1, 1, [0], 8), expected, `resize: ${name}`);
  }
});

test("a failing check's Error replaces a pending conversion exception", () => {
  const sym = Symbol('x');
  const image = () => Buffer.alloc(4, 0xee);
  const cases = [
    ['fill width', () => fill(image(), sym, 1, 0, 0, 1, 1, [9], 8), SIZE],
    ['fill bit depth', () => fill(image(), 4, 1, 0, 0, 1, 1, [9], sym), COLOR],
    ['fill x, then a rectangle too wide', () => fill(image(), 4, 1, sym, 0, 5, 1, [9], 8), FILL_OUTSIDE],
    ['copy source width', () => copy(image(), image(), sym, 1, 4, 1, 0, 0, 1, 1, 0, 0), SIZE],
    ['resize bit depth', () => resize(image(), 4, 1, 4, 1, 0, 0, 0, 0, 1, 1, [9], sym), COLOR],
    ['resize source height', () => resize(image(), 4, sym, 4, 1, 0, 0, 0, 0, 1, 1, [9], 8), SIZE],
  ];
  for (const [name, call, message] of cases) {
    assert.throws(call, (err) => err.constructor === Error && err.message === message, name);
  }
});

test('when two conversions throw, the caller gets the last exception', () => {
  const first = new Error('first');
  const second = new Error('second');
  const throwing = (err) => ({ valueOf() { throw err; } });
  const image = Buffer.alloc(4);
  assert.throws(() => fill(image, 4, 1, throwing(first), throwing(second), 1, 1, [9], 8), (err) => err === second);
  assert.deepStrictEqual(image, hex('09000000'));
});
