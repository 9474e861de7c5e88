'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { __native_isPng: isPng } = require('..');

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

test('isPng answers from the first 8 bytes only', () => {
  const cases = [
    ['empty', [], false],
    ['the first 7 signature bytes', SIGNATURE.slice(0, 7), false],
    ['exactly the signature', SIGNATURE, true],
    ['the signature followed by anything', [...SIGNATURE, 0, 1, 2, 3], true],
    ['CR LF turned into LF LF', [0x89, 0x50, 0x4e, 0x47, 0x0a, 0x0a, 0x1a, 0x0a], false],
    ['the high bit stripped', [0x09, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], false],
    ['a JPEG header', [0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46], false],
  ];
  for (const [name, bytes, expected] of cases) {
    assert.strictEqual(isPng(Buffer.from(bytes)), expected, name);
  }
  // Every single-byte change of the signature is caught.
  for (let i = 0; i < 8; i++) {
    const bytes = Buffer.from(SIGNATURE);
    bytes[i] ^= 0x01;
    assert.strictEqual(isPng(bytes), false, `byte ${i} changed`);
  }
});

test('isPng takes any ArrayBufferView and ignores further arguments', () => {
  const backing = new ArrayBuffer(16);
  new Uint8Array(backing, 4, 8).set(SIGNATURE);
  assert.strictEqual(isPng(new Uint8Array(backing, 4, 8)), true);
  assert.strictEqual(isPng(new DataView(backing, 4)), true);
  assert.strictEqual(isPng(new Uint8Array(backing, 3, 8)), false);
  assert.strictEqual(isPng(Buffer.from(SIGNATURE), 'extra', Symbol('ignored')), true);
});
