'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {
  __native_copy: copy,
  __native_fill: fill,
  __native_resize: resize,
} = require('..');

const SIZE = 'Width and height do not match buffer size.';
const COLOR = "Fill color doesn't match expected color type.";
const NOT_ARRAY = 'Fill color must be an array with one number per channel.';
const COPY_SOURCE = 'Copy rectangle lies outside the source image.';
const COPY_DEST = 'Copy rectangle lies outside the destination width.';
const COPY_END = 'Copy rectangle lands past the end of the destination buffer.';
const FILL_OUTSIDE = 'Fill rectangle lies outside the image.';
const RESIZE_SOURCE = 'Resize region lies outside the source image.';
const TOO_LARGE = 'Canvas would exceed 1073741823 bytes.';

// Bytes 0, 1, 2, ... (mod 256), or from a list.
const seq = (n, start = 0) => Buffer.from(Array.from({ length: n }, (_, i) => (start + i) & 255));
const hex = (s) => Buffer.from(s.replace(/ /g, ''), 'hex');

// Copy arguments by name, in the order __native_copy reads them.
function copyArgs(src, dst, o) {
  return [src, dst, o.sw, o.sh, o.dw, o.dh, o.sx ?? 0, o.sy ?? 0, o.w, o.h, o.dx ?? 0, o.dy ?? 0];
}

test('copy moves one rectangle row by row, B taken from the source', () => {
  const cases = [
    {
      name: '4x4 source, B = 4, 2x2 rectangle at (1, 1) to (0, 0) of a 2x2 destination',
      src: seq(64),
      dst: Buffer.alloc(16),
      o: { sw: 4, sh: 4, dw: 2, dh: 2, sx: 1, sy: 1, w: 2, h: 2 },
      expect: Buffer.concat([seq(64).subarray(20, 28), seq(64).subarray(36, 44)]),
    },
    {
      name: 'a 10-byte 3x1 source has B = 3; its last byte is never read',
      src: seq(10, 1),
      dst: Buffer.alloc(9),
      o: { sw: 3, sh: 1, dw: 3, w: 3, h: 1 },
      expect: seq(9, 1),
    },
    {
      name: 'into the middle of a larger destination, rows stepped by the destination width',
      src: hex('a1a2 b1b2'),
      dst: Buffer.alloc(16),
      o: { sw: 2, sh: 2, dw: 4, w: 2, h: 2, dx: 1, dy: 2 },
      expect: hex('00000000 00000000 00a1a200 00b1b200'),
    },
    {
      name: 'a destination that ends exactly with the last row copied',
      src: seq(16),
      dst: Buffer.alloc(16),
      o: { sw: 4, sh: 4, dw: 12, w: 4, h: 2 },
      expect: Buffer.concat([seq(4), Buffer.alloc(8), seq(4, 4)]),
    },
    {
      name: 'width 0 changes nothing',
      src: seq(16),
      dst: Buffer.alloc(16, 0xee),
      o: { sw: 4, sh: 4, dw: 4, w: 0, h: 4 },
      expect: Buffer.alloc(16, 0xee),
    },
    {
      name: 'height 0 changes nothing',
      src: seq(16),
      dst: Buffer.alloc(16, 0xee),
      o: { sw: 4, sh: 4, dw: 4, w: 4, h: 0, dy: 9 },
      expect: Buffer.alloc(16, 0xee),
    },
  ];
  for (const { name, src, dst, o, expect } of cases) {
    const before = Buffer.from(src);
    assert.strictEqual(copy(...copyArgs(src, dst, o)), undefined, name);
    assert.deepStrictEqual(dst, expect, name);
    assert.deepStrictEqual(src, before, `${name}: source unchanged`);
  }
});

test('copy within one buffer visits rows top to bottom', () => {
  const cases = [
    ['down by one row: rows 1 and 2 both end up as row 0', 0, 1, hex('0102 0102 0102')],
    ['up by one row', 1, 0, hex('0304 0506 0506')],
  ];
  for (const [name, sy, dy, expect] of cases) {
    const image = hex('0102 0304 0506'); // 2 x 3, B = 1
    copy(...copyArgs(image, image, { sw: 2, sh: 3, dw: 2, sy, w: 2, h: 2, dy }));
    assert.deepStrictEqual(image, expect, name);
  }
  // Two views of one memory block, shifted by one pixel within a row.
  const block = Buffer.from(hex('0102030400'));
  copy(block.subarray(0, 4), block.subarray(1), 4, 1, 4, 1, 0, 0, 4, 1, 0, 0);
  assert.deepStrictEqual(block, hex('0101020304'));
});

test('copy never reads the destination height', () => {
  let touched = false;
  const spy = {
    valueOf() {
      touched = true;
      throw new Error('position 5 was converted');
    },
  };
  for (const dh of [undefined, 0, 1, 2 ** 32 - 1, Symbol('dh'), spy]) {
    const dst = Buffer.alloc(16);
    copy(...copyArgs(seq(64), dst, { sw: 4, sh: 4, dw: 2, dh, sx: 1, sy: 1, w: 2, h: 2 }));
    assert.deepStrictEqual(dst, Buffer.concat([seq(64).subarray(20, 28), seq(64).subarray(36, 44)]));
  }
  assert.strictEqual(touched, false);
});

test('fill sets a rectangle to one colour, one value per pixel byte up to bit depth 8', () => {
  const cases = [
    ['2x2, B = 4, rectangle 1x2 at (0, 0)', Buffer.alloc(16, 0x11), [2, 2, 0, 0, 1, 2, [255, 0, 0, 255], 8],
      hex('ff0000ff 11111111 ff0000ff 11111111')],
    ['values 256, -1, 1.9 and "7" give 00 FF 01 07', Buffer.alloc(8), [2, 1, 0, 0, 2, 1, [256, -1, 1.9, '7'], 8],
      hex('00ff0107 00ff0107')],
    // eslint-disable-next-line no-sparse-arrays -- the hole is the case
    ['holes and undefined give 0', Buffer.alloc(3, 9), [1, 1, 0, 0, 1, 1, [, undefined, 5], 8], hex('000005')],
    ...[1, 2, 4].map((depth) => [
      `bit depth ${depth} counts like 8`, Buffer.alloc(4), [2, 1, 1, 0, 1, 1, [3, 4], depth], hex('00000304'),
    ]),
    ['an inner rectangle of a 4x3 image, B = 1', Buffer.alloc(12), [4, 3, 1, 1, 2, 2, [7], 8],
      hex('00000000 00070700 00070700')],
    ['whole rows 1 and 2 of a 2x3 image, B = 3', Buffer.alloc(18), [2, 3, 0, 1, 2, 2, [1, 2, 3], 8],
      hex('000000000000 010203010203 010203010203')],
    ['a rectangle over the last row and column', Buffer.alloc(9), [3, 3, 2, 2, 1, 1, [7], 8],
      hex('000000 000000 000007')],
    ['width 0 writes nothing', Buffer.alloc(4, 1), [2, 2, 0, 0, 0, 2, [9], 8], Buffer.alloc(4, 1)],
    ['height 0 writes nothing', Buffer.alloc(4, 1), [2, 2, 0, 2, 2, 0, [9], 8], Buffer.alloc(4, 1)],
    ['an empty buffer has B = 0: an empty colour passes', Buffer.alloc(0), [5, 5, 0, 0, 5, 5, [], 8],
      Buffer.alloc(0)],
    ['a wide pattern (B = 7) over a long row', Buffer.alloc(7 * 1000),
      [1000, 1, 0, 0, 1000, 1, [1, 2, 3, 4, 5, 6, 7], 8], Buffer.concat(Array(1000).fill(hex('01020304050607')))],
  ];
  for (const [name, buffer, args, expect] of cases) {
    assert.strictEqual(fill(buffer, ...args), undefined, name);
    assert.deepStrictEqual(buffer, expect, name);
  }
});

test('fill above bit depth 8: each value fills its C bytes, most significant first', () => {
  const cases = [
    ['16-bit grey + alpha', 4, [0x1234, 0xabcdef], 16, '1234 cdef'],
    ['12-bit samples use 2 bytes', 2, [0xfff], 12, '0fff'],
    ['16-bit RGB, B = 6', 6, [1, 0x100, 0xffff], 16, '0001 0100 ffff'],
    ['24-bit', 3, [0x123456], 24, '123456'],
    ['32-bit, -1', 4, [-1], 32, 'ffffffff'],
    ['40-bit: bytes above the 32 bits of a value are 0', 5, [0x1234567], 40, '0001234567'],
  ];
  for (const [name, bpp, color, depth, expect] of cases) {
    const buffer = Buffer.alloc(bpp * 2, 0x55);
    fill(buffer, 2, 1, 1, 0, 1, 1, color, depth);
    assert.deepStrictEqual(buffer, Buffer.concat([Buffer.alloc(bpp, 0x55), hex(expect)]), name);
  }
  // The canvas background follows the same rule.
  assert.deepStrictEqual(resize(Buffer.alloc(2), 1, 1, 2, 1, 0, 0, 0, 0, 0, 0, [0xffee], 16), hex('ffee ffee'));
});

test('resize paints a canvas and places a region on it', () => {
  const cases = [
    ['enlarging 1x1 to 2x2 at (1, 1)', hex('aabbccdd'), [1, 1, 2, 2, 1, 1, 0, 0, 1, 1, [0, 0, 0, 0], 8],
      hex('00000000 00000000 00000000 aabbccdd')],
    ['cropping 3x3 to its lower right 2x2', hex('010203 040506 070809'), [3, 3, 2, 2, 0, 0, 1, 1, 2, 2, [0], 8],
      hex('0506 0809')],
    ['the right edge clips the placed rows', hex('0a14'), [2, 1, 2, 1, 1, 0, 0, 0, 2, 1, [0], 8], hex('000a')],
    ['the bottom edge clips the placed rows', hex('0102 0304'), [2, 2, 2, 2, 0, 1, 0, 0, 2, 2, [0], 8],
      hex('0000 0102')],
    ['rows placed below the canvas are left out', hex('0102 0304'), [2, 2, 2, 2, 0, 2, 0, 0, 2, 2, [9], 8],
      hex('0909 0909')],
    ['destination x equal to the new width copies nothing', hex('0102'), [2, 1, 3, 1, 3, 0, 0, 0, 2, 1, [7], 8],
      hex('070707')],
    ['background 300 paints 44', hex('01'), [1, 1, 3, 2, 0, 0, 0, 0, 0, 0, [300], 8], Buffer.alloc(6, 44)],
    ['a region wider than the source, as far as it lands, comes from the source', hex('0102'),
      [2, 1, 3, 1, 1, 0, 0, 0, 5, 1, [0], 8], hex('000102')],
    ['new width 0 gives an empty Buffer', hex('01020304'), [2, 2, 0, 5, 0, 0, 0, 0, 2, 2, [0], 8], Buffer.alloc(0)],
    ['new height 0 gives an empty Buffer', hex('01020304'), [2, 2, 5, 0, 0, 0, 0, 0, 2, 2, [0], 8], Buffer.alloc(0)],
    ['an empty source (B = 0) gives an empty Buffer whatever the new size', Buffer.alloc(0),
      [3, 3, 100, 100, 0, 0, 0, 0, 3, 3, [], 8], Buffer.alloc(0)],
    ['a large RGBA canvas', hex('01020304'), [1, 1, 300, 200, 299, 199, 0, 0, 1, 1, [9, 8, 7, 6], 8],
      Buffer.concat([Buffer.concat(Array(300 * 200 - 1).fill(hex('09080706'))), hex('01020304')])],
  ];
  for (const [name, source, args, expect] of cases) {
    const before = Buffer.from(source);
    const canvas = resize(source, ...args);
    assert.ok(Buffer.isBuffer(canvas), name);
    assert.deepStrictEqual(canvas, expect, name);
    assert.deepStrictEqual(source, before, `${name}: source unchanged`);
  }
});

test('the size check comes before the colour check, and both before any colour value is read', () => {
  let reads = 0;
  const counted = (values) =>
    values.reduce((array, v, i) => Object.defineProperty(array, i, { get: () => (reads++, v) }), []);
  // [buffer, width, height, colour, bit depth, message]
  const cases = [
    ['10 bytes as 3x1', seq(10), 3, 1, [1, 2, 3], 8, SIZE],
    ['10 bytes as 3x1, colour wrong too', seq(10), 3, 1, [1], 0, SIZE],
    ['colour not an array, size wrong too', seq(10), 3, 1, 'red', 8, SIZE],
    ['bit depth 0', seq(4), 1, 1, [1, 2, 3, 4], 0, COLOR],
    ['bit depth 16 with B = 3', seq(3), 1, 1, [1], 16, COLOR],
    ['bit depth 16 with B = 3, two values', seq(3), 1, 1, [1, 2], 16, COLOR],
    ['too few values', seq(4), 1, 1, [1, 2, 3], 8, COLOR],
    ['too many values', seq(4), 1, 1, [1, 2, 3, 4, 5], 8, COLOR],
    ['an empty buffer with a colour', Buffer.alloc(0), 2, 2, [0], 8, COLOR],
    ...[undefined, null, 7, 'abcd', { length: 4 }, new Uint8Array(4)].map((c) => [
      `colour ${typeof c} ${c}`, seq(4), 1, 1, c, 8, NOT_ARRAY,
    ]),
  ];
  for (const [name, buffer, w, h, color, depth, message] of cases) {
    const arg = Array.isArray(color) ? counted(color) : color;
    const before = Buffer.from(buffer);
    assert.throws(() => fill(buffer, w, h, 0, 0, 1, 1, arg, depth), { name: 'Error', message }, `fill: ${name}`);
    assert.deepStrictEqual(buffer, before, `fill: ${name}`);
    assert.throws(() => resize(buffer, w, h, 4, 4, 0, 0, 0, 0, 1, 1, arg, depth), { name: 'Error', message },
      `resize: ${name}`);
    assert.deepStrictEqual(buffer, before, `resize: ${name}`);
  }
  assert.strictEqual(reads, 0);
});

test('refused calls leave every buffer exactly as it was', () => {
  // [operation, message, case, arguments after the buffers]. copy and resize
  // read a 16-byte source; copy and fill write a 16-byte destination.
  const src = () => seq(16);
  const cases = [
    ['copy', SIZE, 'no arguments but the buffers', []],
    ['copy', SIZE, 'source width 0', [0, 4, 4, 4, 0, 0, 1, 1, 0, 0]],
    ['copy', COPY_SOURCE, 'x + width beyond the source', [4, 4, 4, 4, 3, 0, 2, 1, 0, 0]],
    ['copy', COPY_SOURCE, 'y + height beyond the source', [4, 4, 4, 4, 0, 3, 1, 2, 0, 0]],
    ['copy', COPY_SOURCE, 'x + width overflowing 32 bits', [4, 4, 4, 4, 2 ** 32 - 1, 0, 2, 1, 0, 0]],
    ['copy', COPY_SOURCE, 'an empty rectangle past the source', [4, 4, 4, 4, 5, 0, 0, 0, 0, 0]],
    ['copy', COPY_DEST, 'destination x + width beyond the destination width', [4, 4, 2, 4, 0, 0, 2, 2, 1, 0]],
    ['copy', COPY_DEST, 'destination x + width overflowing 32 bits', [4, 4, 4, 4, 0, 0, 1, 1, 2 ** 32 - 1, 0]],
    ['copy', COPY_END, 'rows landing past the end of the destination', [4, 4, 4, 4, 0, 0, 4, 2, 0, 3]],
    ['copy', COPY_END, 'the last row one byte past the end', [4, 4, 13, 4, 0, 0, 4, 2, 0, 0]],
    ['copy', COPY_END, 'a huge destination y', [4, 4, 4, 4, 0, 0, 1, 1, 0, 2 ** 32 - 1]],
    ['fill', SIZE, 'no arguments but the buffer', []],
    ['fill', SIZE, 'height 0', [4, 0, 0, 0, 1, 1, [1], 8]],
    ['fill', SIZE, 'width x height beyond 32 bits', [2 ** 16, 2 ** 16, 0, 0, 1, 1, [], 8]],
    ['fill', FILL_OUTSIDE, 'x + width beyond the image', [4, 4, 3, 0, 2, 1, [1], 8]],
    ['fill', FILL_OUTSIDE, 'y + height beyond the image', [4, 4, 0, 1, 1, 4, [1], 8]],
    ['fill', FILL_OUTSIDE, 'x + width overflowing 32 bits', [4, 4, 2 ** 32 - 1, 0, 2, 1, [1], 8]],
    ['fill', FILL_OUTSIDE, 'y + height overflowing 32 bits', [4, 4, 0, 1, 1, 2 ** 32 - 1, [1], 8]],
    ['fill', FILL_OUTSIDE, 'an empty rectangle past the image', [4, 4, 9, 0, 0, 0, [1], 8]],
    ['resize', SIZE, 'no arguments but the source', []],
    ['resize', SIZE, '16 bytes as 3x3', [3, 3, 2, 2, 0, 0, 0, 0, 1, 1, [1], 8]],
    ['resize', RESIZE_SOURCE, 'region rows beyond the source', [4, 4, 4, 8, 0, 0, 0, 2, 4, 3, [0], 8]],
    ['resize', RESIZE_SOURCE, 'region rows beyond the source, also below the canvas',
      [4, 4, 4, 1, 0, 0, 0, 2, 4, 3, [0], 8]],
    ['resize', RESIZE_SOURCE, 'placed columns beyond the source', [4, 4, 8, 4, 0, 0, 2, 0, 3, 1, [0], 8]],
    ['resize', RESIZE_SOURCE, 'y + height overflowing 32 bits', [4, 4, 4, 4, 0, 0, 0, 1, 1, 2 ** 32 - 1, [0], 8]],
    ['resize', TOO_LARGE, 'a canvas of 2^30 bytes', [4, 4, 2 ** 15, 2 ** 15, 0, 0, 0, 0, 1, 1, [0], 8]],
    ['resize', TOO_LARGE, 'a canvas of (2^32 - 1)^2 pixels of 4 bytes',
      [2, 2, -1, -1, 0, 0, 0, 0, 1, 1, [0, 0, 0, 0], 8]],
  ];
  for (const [op, message, name, rest] of cases) {
    const source = src();
    const dest = Buffer.alloc(16, 0xee);
    const label = `${op}: ${name}`;
    if (op === 'copy') assert.throws(() => copy(source, dest, ...rest), { name: 'Error', message }, label);
    if (op === 'fill') assert.throws(() => fill(dest, ...rest), { name: 'Error', message }, label);
    if (op === 'resize') assert.throws(() => resize(source, ...rest), { name: 'Error', message }, label);
    assert.deepStrictEqual(source, src(), `${label}: source`);
    assert.deepStrictEqual(dest, Buffer.alloc(16, 0xee), `${label}: destination`);
  }
});

test('writes stay inside the view they are given', () => {
  const block = Buffer.alloc(24, 0xee);
  const view = new Uint32Array(block.buffer, block.byteOffset + 4, 4); // 16 bytes, 2x2 pixels of 4 bytes
  fill(view, 2, 2, 0, 0, 2, 2, [1, 2, 3, 4], 8);
  assert.deepStrictEqual(block, hex(`eeeeeeee ${'01020304'.repeat(4)} eeeeeeee`));
  copy(seq(16), block.subarray(4, 20), 2, 2, 2, 2, 0, 0, 2, 2, 0, 0);
  assert.deepStrictEqual(block, Buffer.concat([hex('eeeeeeee'), seq(16), hex('eeeeeeee')]));
  const dataView = new DataView(block.buffer, block.byteOffset + 4, 16);
  const canvas = resize(dataView, 2, 2, 1, 1, 0, 0, 1, 1, 1, 1, [0, 0, 0, 0], 8);
  assert.deepStrictEqual(canvas, hex('0c0d0e0f'));
});

test('colour values: a throwing element stops the call, a throwing conversion reads 0', () => {
  const boom = new Error('element getter');
  const throwing = [1, 2, 3, 4];
  Object.defineProperty(throwing, 2, { get() { throw boom; } });
  const buffer = Buffer.alloc(4, 0xee);
  assert.throws(() => fill(buffer, 1, 1, 0, 0, 1, 1, throwing, 8), (err) => err === boom);
  assert.deepStrictEqual(buffer, Buffer.alloc(4, 0xee));
  assert.throws(() => resize(buffer, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, throwing, 8), (err) => err === boom);

  // A Symbol element reads 0: the fill is done and the caller gets the TypeError.
  assert.throws(() => fill(buffer, 1, 1, 0, 0, 1, 1, [1, Symbol('g'), 3, 4], 8), TypeError);
  assert.deepStrictEqual(buffer, hex('01000304'));

  // An array that a getter shrinks while it is read no longer matches.
  const shrinking = [1, 2, 3, 4];
  Object.defineProperty(shrinking, 0, { get() { shrinking.length = 2; return 5; }, configurable: true });
  buffer.fill(0xee);
  assert.throws(() => fill(buffer, 1, 1, 0, 0, 1, 1, shrinking, 8), { message: COLOR });
  assert.deepStrictEqual(buffer, Buffer.alloc(4, 0xee));
  // One that grows is read to its new end; its first values are used.
  const growing = [1, 2, 3, 4];
  let extraReads = 0;
  Object.defineProperty(growing, 0, { get() { growing.push({ valueOf: () => ++extraReads }); return 5; } });
  fill(buffer, 1, 1, 0, 0, 1, 1, growing, 8);
  assert.deepStrictEqual(buffer, hex('05020304'));
  assert.strictEqual(extraReads, 1);
});

test('a buffer detached or shrunk by JavaScript during the call is never written', () => {
  const detach = (view) => {
    const { port1, port2 } = new MessageChannel();
    port1.postMessage(null, [view.buffer]);
    port1.close();
    port2.close();
  };
  const later = (action, value) => ({ valueOf() { action(); return value; } });

  let image = new Uint8Array(16);
  assert.throws(() => fill(image, 2, later(() => detach(image), 2), 0, 0, 2, 2, [1, 2, 3, 4], 8), { message: COLOR });
  assert.strictEqual(image.byteLength, 0);

  image = new Uint8Array(16);
  const color = [1, 2, 3, 4];
  Object.defineProperty(color, 3, { get: () => (detach(image), 4) });
  assert.throws(() => fill(image, 2, 2, 0, 0, 2, 2, color, 8), { message: COLOR });

  let source = new Uint8Array(16);
  let dest = new Uint8Array(16);
  assert.throws(() => copy(source, dest, 2, 2, 2, 2, 0, 0, 2, 2, 0, later(() => detach(dest), 0)), {
    message: COPY_END,
  });
  // A detached source holds 0 bytes per pixel: nothing to copy.
  dest = new Uint8Array(16).fill(0xee);
  copy(source, dest, 2, 2, 2, 2, 0, later(() => detach(source), 0), 2, 2, 0, 0);
  assert.deepStrictEqual(dest, new Uint8Array(16).fill(0xee));

  source = new Uint8Array(16);
  const background = [0, 0, 0, 0];
  Object.defineProperty(background, 0, { get: () => (detach(source), 0) });
  assert.throws(() => resize(source, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, background, 8), { message: COLOR });
  source = new Uint8Array(16);
  assert.throws(() => resize(source, 2, 2, later(() => detach(source), 2), 2, 0, 0, 0, 0, 2, 2, [0, 0, 0, 0], 8),
    { message: COLOR });

  if (typeof ArrayBuffer.prototype.resize === 'function') {
    // A view that tracks the length of a resizable buffer shrinks with it.
    const backing = new ArrayBuffer(16, { maxByteLength: 16 });
    const view = new Uint8Array(backing);
    const height = later(() => backing.resize(4), 2);
    assert.throws(() => fill(view, 2, height, 0, 0, 2, 2, [1, 2, 3, 4], 8), { message: COLOR });
    backing.resize(16);
    assert.deepStrictEqual(view, new Uint8Array(16));
    const shrunk = new ArrayBuffer(16, { maxByteLength: 16 });
    dest = new Uint8Array(shrunk);
    const destY = later(() => shrunk.resize(8), 0);
    assert.throws(() => copy(seq(16), dest, 2, 2, 2, 2, 0, 0, 2, 2, 0, destY), { message: COPY_END });
  }
});

test('buffer arguments that are not ArrayBufferViews: TypeError before any conversion', () => {
  let converted = false;
  const spy = { valueOf: () => ((converted = true), 1) };
  const cases = [
    ['copy source', () => copy([1, 2, 3, 4], Buffer.alloc(4), spy), 0],
    ['copy destination', () => copy(Buffer.alloc(4), new ArrayBuffer(4), spy), 1],
    ['fill', () => fill('abcd', spy), 0],
    ['resize', () => resize(undefined, spy), 0],
  ];
  for (const [name, call, index] of cases) {
    const message = `Argument ${index} must be a Buffer or another ArrayBufferView.`;
    assert.throws(call, { name: 'TypeError', message }, name);
  }
  assert.strictEqual(converted, false);
});

test('arguments are converted in a fixed order, the colour values last', () => {
  const log = [];
  const at = (i, v) => ({ valueOf: () => (log.push(i), v) });
  const color = (n) => {
    const array = [];
    for (let i = 0; i < n; i++) Object.defineProperty(array, i, { get: () => (log.push(`c${i}`), 0) });
    return array;
  };
  copy(Buffer.alloc(4), Buffer.alloc(4), ...[2, 2, 2, 2, 0, 0, 1, 1, 0, 0].map((v, i) => at(i + 2, v)));
  assert.deepStrictEqual(log, [2, 3, 4, 6, 7, 8, 9, 10, 11]);
  log.length = 0;
  fill(Buffer.alloc(2), ...[1, 1, 0, 0, 1, 1].map((v, i) => at(i + 1, v)), color(2), at(8, 8));
  assert.deepStrictEqual(log, [1, 2, 3, 4, 5, 6, 8, 'c0', 'c1']);
  log.length = 0;
  resize(Buffer.alloc(2), ...[1, 1, 1, 1, 0, 0, 0, 0, 1, 1].map((v, i) => at(i + 1, v)), color(2), at(12, 8));
  assert.deepStrictEqual(log, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 'c0', 'c1']);
});

test('many canvases are released once collected', () => {
  require('v8').setFlagsFromString('--expose-gc');
  const gc = require('vm').runInNewContext('gc');
  const source = seq(4 * 64 * 64);
  for (let i = 0; i < 200; i++) resize(source, 64, 64, 256, 256, i, i, 0, 0, 64, 64, [1, 2, 3, 4], 8);
  for (let i = 0; i < 50; i++) resize(source, 64, 64, 0, 0, 0, 0, 0, 0, 0, 0, [1, 2, 3, 4], 8);
  gc();
});
