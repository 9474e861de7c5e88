'use strict';
// Argument errors of the public API: Node.js-style TypeError / RangeError with
// a code and a message that names the argument and what was received, thrown
// (or rejected with, for the promise functions) before any work is done.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const png = require('..');

const file = fs.readFileSync(path.join(__dirname, 'fixtures', 'pngsuite', 'basn0g08.png'));
const image = { width: 1, height: 1, data: Buffer.alloc(4) };

const SYNC = [
  [() => png.decode('x.png'), 'ERR_INVALID_ARG_TYPE', /"input" argument must be an instance of Buffer, TypedArray, or DataView\. Received type string \('x\.png'\)/],
  [() => png.decode(new ArrayBuffer(8)), 'ERR_INVALID_ARG_TYPE', /Received an instance of ArrayBuffer/],
  [() => png.decode(file, 'rgba8'), 'ERR_INVALID_ARG_TYPE', /"options" argument must be of type object/],
  [() => png.decode(file, { format: 'rgb8' }), 'ERR_INVALID_ARG_VALUE', /'options\.format' must be one of 'raw', 'rgba8', 'rgba16'\. Received 'rgb8'/],
  [() => png.readHeader(), 'ERR_INVALID_ARG_TYPE', /Received undefined/],
  [() => png.isPng(null), 'ERR_INVALID_ARG_TYPE', /Received null/],
  [() => png.encode(image, { level: -1 }), 'ERR_OUT_OF_RANGE', /"options\.level" is out of range\. It must be >= 0 && <= 9\. Received -1/],
  [() => png.encode({ ...image, width: 1.5 }), 'ERR_OUT_OF_RANGE', /"image\.width" is out of range\. It must be an integer/],
  [() => png.encode({ ...image, height: 2 ** 40 }), 'ERR_OUT_OF_RANGE', /"image\.height".*<= 1000000/],
  [() => png.crop({ ...image, colorType: 'rgba' }, { x: 2 }), 'ERR_OUT_OF_RANGE', /"options\.x" is out of range\. It must be <= 1\. Received 2/],
  // A strategy is named as given, not as the zlib number it maps to.
  [() => png.encode(image, { strategy: 'rle', engine: 'fast' }), 'ERR_INVALID_ARG_VALUE', /'options\.strategy' is a zlib setting: it needs engine 'libpng' \(or no engine\)\. Received 'rle'$/],
];

test('synchronous functions throw before reading anything', () => {
  for (const [call, code, message] of SYNC) {
    assert.throws(call, (err) => {
      assert.strictEqual(err.code, code, call.toString());
      assert.ok(err instanceof (code === 'ERR_OUT_OF_RANGE' ? RangeError : TypeError), call.toString());
      assert.match(err.message, message);
      return true;
    });
  }
});

test('promise functions reject with the same errors, and write nothing', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-args-'));
  const target = path.join(dir, 'out.png');
  const cases = [
    [() => png.decodeAsync('x.png'), 'ERR_INVALID_ARG_TYPE'],
    [() => png.decodeAsync(file, { format: 1 }), 'ERR_INVALID_ARG_TYPE'],
    [() => png.encodeAsync({ ...image, data: 'pixels' }), 'ERR_INVALID_ARG_TYPE'],
    [() => png.readFile(42), 'ERR_INVALID_ARG_TYPE'],
    [() => png.writeFile(target, { ...image, colorType: 'rgb' }), 'ERR_OUT_OF_RANGE'],
    [() => png.writeFile(target, image, { filter: 'fast' }), 'ERR_INVALID_ARG_VALUE'],
    [() => png.writeFile(undefined, image), 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [call, code] of cases) {
    await assert.rejects(call(), { code }, call.toString());
  }
  assert.deepStrictEqual(fs.readdirSync(dir), []);
  fs.rmSync(dir, { recursive: true });
});
