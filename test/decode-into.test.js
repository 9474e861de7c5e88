'use strict';
// decodeInto and decodeIntoAsync: the pixels of decode written into the
// caller's memory, which is checked before anything is written.
const test = require('node:test');
const assert = require('node:assert');
const { decode, decodeInto, decodeIntoAsync } = require('..');
const { valid, read } = require('./helpers/suite');

const ENGINES = ['fast', 'libpng'];
const FORMATS = ['raw', 'rgba8', 'rgba16'];

// Everything of the image but the pixels, which are compared on their own.
const rest = (image) => ({ ...image, data: null });

test('every valid PngSuite file, both engines, every format: the image decode gives, its pixels in one reused target', async () => {
  // One target for all, dirtied before each call, so that a byte left
  // unwritten (or a stale one from the call before) shows.
  const target = Buffer.alloc(1 << 20);
  for (const name of valid) {
    const file = read(name);
    for (const engine of ENGINES) {
      for (const format of FORMATS) {
        const want = decode(file, { engine, format });
        for (const into of [decodeInto, decodeIntoAsync]) {
          target.fill(0xA5);
          const got = await into(file, target, { engine, format });
          const what = `${name} ${engine} ${format} ${into.name}`;
          assert.ok(got.data.equals(want.data), `${what}: pixels`);
          assert.strictEqual(got.data.buffer, target.buffer, `${what}: data is the target's memory`);
          assert.strictEqual(got.data.byteOffset, target.byteOffset, what);
          assert.deepStrictEqual(rest(got), rest(want), what);
        }
      }
    }
  }
});

test('a target one byte short, of another type, or over the input is refused before anything is written', async () => {
  const file = read('basn6a08.png'); // 32x32 RGBA
  for (const [format, size] of [['raw', 32 * 32 * 4], ['rgba16', 32 * 32 * 8]]) {
    for (const into of [decodeInto, decodeIntoAsync]) {
      const short = Buffer.alloc(size - 1, 7);
      await assert.rejects(async () => into(file, short, { format }),
        { name: 'RangeError', code: 'ERR_OUT_OF_RANGE', message: new RegExp(`>= ${size}\\. Received ${size - 1}`) });
      assert.ok(short.every((b) => b === 7), `${format} ${into.name}: target untouched`);
      // Exactly the size is enough; a view at an offset into a larger block too.
      const block = Buffer.alloc(size + 16);
      const image = await into(file, block.subarray(16), { format });
      assert.strictEqual(image.data.byteOffset, block.byteOffset + 16);
      assert.ok(image.data.equals(decode(file, { format }).data));
    }
  }
  const bad = [
    [new Uint16Array(4096), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
    [new ArrayBuffer(4096), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
    [undefined, { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' }],
  ];
  // The input's own memory: the decode would read what it just wrote.
  const shared = Buffer.alloc(file.length + 8192);
  file.copy(shared);
  bad.push([shared.subarray(file.length - 4), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' }]);
  if (typeof ArrayBuffer.prototype.resize === 'function') {
    bad.push([new Uint8Array(new ArrayBuffer(8192, { maxByteLength: 16384 })), { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE' }]);
  }
  const input = shared.subarray(0, file.length);
  for (const [target, error] of bad) {
    for (const into of [decodeInto, decodeIntoAsync]) {
      await assert.rejects(async () => into(input, target), error);
    }
  }
  assert.ok(shared.subarray(0, file.length).equals(file), 'input untouched');
  // A file that fails to decode fails as decode does.
  const broken = Buffer.from(file);
  broken[40] ^= 0xFF;
  assert.throws(() => decode(broken), (err) => {
    assert.throws(() => decodeInto(broken, Buffer.alloc(8192)), { code: err.code, message: err.message });
    return true;
  });
});
