'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const png = require('..');
const { buildPng, chunk, SIGNATURE } = require('./helpers/png-builder');
const { decodeInChild } = require('./helpers/decode-child');
const { runChild } = require('./helpers/run-child');

const PngImage = png.__native_PngImage;
const suite = (name) => fs.readFileSync(path.join(__dirname, 'fixtures', 'pngsuite', name));

test('refusals and truncations: the message, and what libpng wrote to standard error', () => {
  const complete = buildPng({ width: 64, height: 64, pixels: Buffer.alloc(64 * 64, 0x5a) });
  const idatEnd = complete.length - 12; // IEND is the last 12 bytes
  const cases = [
    ['7 bytes of the signature', SIGNATURE.subarray(0, 7), 'Invalid PNG buffer.', /^$/],
    ['8 bytes that are no signature', Buffer.from('GIF89a\0\0\0\0'), 'Invalid PNG buffer.', /^$/],
    ['only the signature', SIGNATURE, 'Error decoding PNG buffer.', /^libpng error: .+\n$/],
    ['cut inside IHDR', complete.subarray(0, 20), 'Error decoding PNG buffer.', /^libpng error: .+\n$/],
    ['cut inside the image data', complete.subarray(0, idatEnd - 20), 'Error decoding PNG buffer.', /^libpng error: .+\n$/],
    ['no IEND', complete.subarray(0, idatEnd), null, /^$/],
    ['IDAT followed by garbage instead of IEND', Buffer.concat([complete.subarray(0, idatEnd), Buffer.from('garbage')]), null, /^$/],
  ];
  const results = decodeInChild(cases.map(([name, bytes]) => ({ name, bytes })));
  for (const [i, [name, , message, stderr]] of cases.entries()) {
    const { error, dataLength } = results[i];
    if (message === null) {
      assert.strictEqual(error, null, name);
      assert.strictEqual(dataLength, 64 * 64, name);
    } else {
      assert.deepStrictEqual(error, { name: 'TypeError', message }, name);
    }
    assert.match(results[i].stderr, stderr, name);
  }
});

test('arguments that are not ArrayBufferViews are refused before anything is read', () => {
  for (const value of [undefined, null, 'png', [0x89, 0x50], new ArrayBuffer(8), {}]) {
    assert.throws(() => new PngImage(value), {
      name: 'TypeError',
      message: 'Argument 0 must be a Buffer or another ArrayBufferView.',
    });
  }
});

test('data holds the raw rows in the file format, untransformed', () => {
  // 3 x 2 RGBA at 16 bits: big-endian samples, 24 bytes a row.
  const rgba16 = Buffer.alloc(48);
  for (let i = 0; i < 24; i++) rgba16.writeUInt16BE(i * 2731, i * 2);
  const image = new PngImage(buildPng({ width: 3, height: 2, bitDepth: 16, colorType: 6, pixels: rgba16 }));
  assert.strictEqual(image.rowBytes, 24);
  assert.deepStrictEqual(image.data, rgba16);

  // A palette image gives its indices, not colours; tRNS is not applied.
  const indices = Buffer.from([0, 1, 2, 3, 3, 2]);
  const palette = new PngImage(buildPng({
    width: 3, height: 2, colorType: 3, pixels: indices,
    chunksBeforeIdat: [chunk('PLTE', Buffer.alloc(12, 0x80)), chunk('tRNS', Buffer.from([0, 0, 0, 0]))],
  }));
  assert.deepStrictEqual(palette.data, indices);
  assert.ok(Buffer.isBuffer(palette.data));
  assert.deepStrictEqual(Object.getOwnPropertyDescriptor(palette, 'data'),
    { value: palette.data, writable: true, enumerable: true, configurable: true });
});

test('the bits after the last pixel of a row read 0 at depths below 8', () => {
  // Rows whose pixels do not fill their last byte; the file sets those bits to 1.
  // Earlier blocks filled with 0xff make stale heap contents likely to show.
  for (let round = 0; round < 20; round++) {
    const garbage = Array.from({ length: 8 }, () => Buffer.alloc(4096, 0xff));
    garbage.length = 0;
    for (const [bitDepth, colorType, width] of [[1, 0, 9], [2, 0, 3], [4, 3, 5], [1, 3, 1], [2, 0, 13]]) {
      const stride = Math.ceil((width * bitDepth) / 8);
      const height = 300;
      const chunks = colorType === 3 ? [chunk('PLTE', Buffer.alloc(48))] : [];
      const image = new PngImage(buildPng({ width, height, bitDepth, colorType, chunksBeforeIdat: chunks,
        pixels: Buffer.alloc(stride * height, 0xff) }));
      const used = (width * bitDepth) % 8;
      const lastByte = (0xff << (8 - used)) & 0xff;
      for (let y = 0; y < height; y++) {
        assert.strictEqual(image.data[y * stride + stride - 1], lastByte, `depth ${bitDepth} width ${width} row ${y}`);
      }
    }
  }
});

test('a call without new builds an instance like new does', () => {
  const bytes = suite('basn2c08.png');
  const plain = PngImage(bytes, 'extra', Symbol('ignored'));
  assert.ok(plain instanceof PngImage);
  assert.strictEqual(Object.getPrototypeOf(plain), PngImage.prototype);
  assert.deepStrictEqual(plain.data, new PngImage(bytes).data);
  assert.strictEqual(plain.width, 32);
  // The inner construction's exception reaches the caller unchanged.
  assert.throws(() => PngImage(Buffer.from('not a png')), { name: 'TypeError', message: 'Invalid PNG buffer.' });
  assert.throws(() => PngImage(), { name: 'TypeError', message: 'Argument 0 must be a Buffer or another ArrayBufferView.' });
  // Subclasses construct through the same path.
  class Sub extends PngImage {}
  const sub = new Sub(bytes);
  assert.ok(sub instanceof Sub);
  assert.strictEqual(sub.height, 32);
});

test('data stays readable after its image has been collected', async () => {
  require('v8').setFlagsFromString('--expose-gc');
  const gc = require('vm').runInNewContext('gc');
  const bytes = suite('basn6a16.png');
  const expected = Buffer.from(new PngImage(bytes).data);
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  const data = (() => {
    const image = new PngImage(bytes);
    registry.register(image, 'image');
    return image.data;
  })();
  for (let i = 0; i < 20 && !collected; i++) {
    gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.ok(collected, 'the image was collected');
  Buffer.alloc(1 << 20, 0xee); // reuse of freed memory would show here
  assert.deepStrictEqual(data, expected);
});

test('a second registration in one context: newest constructor for calls without new, both classes answer', () => {
  const child = runChild(`
    const assert = require('assert');
    const fs = require('fs');
    const file = require.resolve('./' + (process.env.PNGMILL_BUILD === 'asan' ? 'build-asan' : 'build-v' + process.versions.modules) + '/Release/pngmill.node');
    const first = { exports: {} };
    const second = { exports: {} };
    process.dlopen(first, file);
    process.dlopen(second, file);
    const A = first.exports.__native_PngImage;
    const B = second.exports.__native_PngImage;
    assert.notStrictEqual(A, B);
    const bytes = fs.readFileSync('test/fixtures/pngsuite/basn0g08.png');
    const a = new A(bytes);
    const plain = A(bytes);
    assert.ok(plain instanceof B && !(plain instanceof A));
    assert.strictEqual(a.width, 32);
    assert.strictEqual(plain.height, 32);
    console.log('ok');
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.stdout.trim(), 'ok');
  assert.strictEqual(child.status, 0);
});
