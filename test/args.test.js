'use strict';
// How every handler converts its numeric arguments, shown on the pixel
// operations, whose results make each converted value visible.
const test = require('node:test');
const assert = require('node:assert');
const {
  __native_copy: copy,
  __native_fill: fill,
  __native_resize: resize,
} = require('..');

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
