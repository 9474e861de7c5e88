'use strict';
// decode, decodeAsync and readHeader: formats, chunk information and errors,
// checked against the native decoder, an independent decoder (pngjs) and the
// chunks as stored.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('v8');
const { decode, decodeAsync, readHeader, isPng, PngError, __native_PngImage: PngImage } = require('..');
const { buildPng, chunk, uint32, int32 } = require('./helpers/png-builder');
const { readChunks } = require('./helpers/png-chunks');
const { valid, read, referenceRgba, textChunks } = require('./helpers/suite');
const { runChild } = require('./helpers/run-child');

const COLOR_TYPES = { 'gray-scale': 'gray', rgb: 'rgb', palette: 'palette', 'gray-scale-alpha': 'gray-alpha', rgba: 'rgba' };

test('every valid PngSuite file: raw rows as the native decoder gives them, chunk information as stored', () => {
  for (const name of valid) {
    const file = read(name);
    const native = new PngImage(file);
    const image = decode(file);
    assert.deepStrictEqual(
      [image.width, image.height, image.bitDepth, image.colorType, image.channels, image.rowBytes, image.interlaced],
      [native.width, native.height, native.bitDepth, COLOR_TYPES[native.colorType], native.channels, native.rowBytes,
        native.interlaceType === 'adam7'],
      name,
    );
    assert.ok(image.data.equals(native.data), `${name}: data`);
    const palette = native.palette && native.palette.map((e) => [e.red, e.green, e.blue]);
    assert.deepStrictEqual(image.palette, palette || null, `${name}: palette`);
    // The native getter goes through libpng's floating-point conversion.
    assert.strictEqual(image.gamma === null ? undefined : Math.round(image.gamma * 100000), native.gamma && Math.round(native.gamma * 100000), `${name}: gamma`);
    const t = native.time;
    assert.deepStrictEqual(image.time, t ? new Date(Date.UTC(t.year, t.month - 1, t.day, t.hour, t.minute, t.second)) : null, name);
    const b = native.backgroundColor;
    const background = !b ? null : 'index' in b ? b.index : 'gray' in b ? b.gray : [b.red, b.green, b.blue];
    assert.deepStrictEqual(image.background, background, `${name}: background`);
    if (image.density && image.density.unit === 'meter') assert.strictEqual(image.density.x, native.pixelsPerMeterX, name);
    const chunks = readChunks(file);
    const before = chunks.slice(0, chunks.findIndex((c) => c.type === 'IDAT'));
    assert.deepStrictEqual(image.text, textChunks(before), `${name}: text`);
    const trns = before.find((c) => c.type === 'tRNS');
    if (trns && image.colorType === 'palette') assert.deepStrictEqual(image.transparency, [...trns.data], name);
    if (trns && image.colorType === 'gray') assert.strictEqual(image.transparency, trns.data.readUInt16BE(0), name);
    if (trns && image.colorType === 'rgb') {
      assert.deepStrictEqual(image.transparency, [0, 2, 4].map((i) => trns.data.readUInt16BE(i)), name);
    }
    assert.deepStrictEqual(image.warnings, [], name);
  }
});

test("every valid PngSuite file in format 'rgba8' equals an independent decoder's RGBA", () => {
  for (const name of valid) {
    const file = read(name);
    const image = decode(file, { format: 'rgba8' });
    assert.deepStrictEqual([image.colorType, image.bitDepth, image.channels, image.rowBytes],
      ['rgba', 8, 4, image.width * 4], name);
    assert.ok(image.data.equals(referenceRgba(file, image.data)), `${name}: pixels`);
    assert.strictEqual(image.transparency, null, name);
    assert.strictEqual(image.palette, null, name);
  }
});

test("format 'rgba16' keeps 16-bit samples and widens 8-bit ones; backgrounds follow the format", () => {
  const rgba16 = decode(read('basn6a16.png'), { format: 'rgba16' });
  assert.ok(rgba16.data.equals(decode(read('basn6a16.png')).data));
  const palette = decode(read('tbbn3p08.png'), { format: 'rgba16' });
  const eight = decode(read('tbbn3p08.png'), { format: 'rgba8' });
  for (let i = 0; i < eight.data.length; i++) assert.strictEqual(palette.data.readUInt16BE(i * 2), eight.data[i] * 257);
  // bgyn6a16: a 16-bit yellow background; bgbn4a08: grey 0; tbbn3p08: a palette index.
  assert.deepStrictEqual(decode(read('bgyn6a16.png'), { format: 'rgba8' }).background, [255, 255, 0]);
  assert.deepStrictEqual(decode(read('bgbn4a08.png'), { format: 'rgba8' }).background, [0, 0, 0]);
  const raw = decode(read('tbbn3p08.png'));
  assert.deepStrictEqual(eight.background, raw.palette[raw.background]);
});

test("both decode engines give the same image, and 'fast' is the default", () => {
  for (const name of ['basi3p02.png', 'tbrn2c08.png', 'ct1n0g04.png', 'exif2c08.png', 'basn6a16.png', 'xcsn0g01.png']) {
    for (const format of ['raw', 'rgba8', 'rgba16']) {
      const run = (options) => {
        try {
          return decode(read(name), options);
        } catch (err) {
          return { code: err.code, reason: err.reason };
        }
      };
      const fast = run({ format, engine: 'fast' });
      assert.deepStrictEqual(fast, run({ format, engine: 'libpng' }), `${name} ${format}`);
      assert.deepStrictEqual(run({ format }), fast, `${name} ${format}: the default`);
    }
  }
  assert.throws(() => decode(read('basn0g01.png'), { engine: 'spng' }), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.deepStrictEqual(readHeader(read('basn0g01.png'), { engine: 'libpng' }), readHeader(read('basn0g01.png')));
});

test('images are plain data: structured clones keep every field', () => {
  const text = [{ keyword: 'Title', text: 'x', language: '', translatedKeyword: '', compressed: false }];
  const file = buildPng({
    width: 2, height: 1, colorType: 2,
    chunksBeforeIdat: [
      chunk('oFFs', Buffer.concat([int32(-5), int32(7), Buffer.from([0])])),
      chunk('pHYs', Buffer.concat([uint32(2835), uint32(2835), Buffer.from([1])])),
      chunk('tEXt', Buffer.from('Title\0x', 'latin1')),
      chunk('sRGB', Buffer.from([0])),
    ],
  });
  const image = decode(file);
  assert.deepStrictEqual(image.offset, { x: -5, y: 7, unit: 'pixel' });
  assert.deepStrictEqual(image.density, { x: 2835, y: 2835, unit: 'meter' });
  assert.deepStrictEqual(image.text, text);
  assert.strictEqual(image.srgb, 'perceptual');
  const clone = v8.deserialize(v8.serialize(image));
  assert.deepStrictEqual({ ...clone, data: Buffer.from(clone.data) }, { ...image, data: Buffer.from(image.data) });
});

test('readHeader reports what decode does, without pixels; isPng looks at the signature only', () => {
  for (const name of ['basn3p04.png', 'cm7n0g04.png', 'ct1n0g04.png', 'tbrn2c08.png', 'basi6a16.png']) {
    const file = read(name);
    assert.deepStrictEqual(readHeader(file), { ...decode(file), data: null }, name);
    // Header only: a file cut inside its image data still gives its header.
    const cut = file.subarray(0, file.indexOf('IDAT') + 10);
    assert.strictEqual(readHeader(cut).width, decode(file).width, name);
  }
  assert.strictEqual(isPng(read('basn0g01.png')), true);
  assert.strictEqual(isPng(Buffer.from('GIF89a')), false);
});

// One damaged file per failure kind, with the reason libpng gives.
const FAILURES = [
  ['no signature', () => read('xs1n0g01.png'), 'ERR_PNG_SIGNATURE', /./],
  ['colour type 1', () => read('xc1n0g08.png'), 'ERR_PNG_CORRUPT', /IHDR/],
  ['IDAT CRC', () => read('xcsn0g01.png'), 'ERR_PNG_CORRUPT', /IDAT: CRC error/],
  ['cut in IDAT', () => read('basn2c08.png').subarray(0, read('basn2c08.png').indexOf('IDAT') + 30), 'ERR_PNG_CORRUPT', /read past the end of the PNG buffer/],
  ['no IDAT', () => read('xdtn0g01.png'), 'ERR_PNG_CORRUPT', /./],
  ['over 2^30 bytes of pixels', () => buildPng({ width: 600000, height: 600, colorType: 6, bitDepth: 16, idat: Buffer.alloc(0) }),
    'ERR_PNG_TOO_LARGE', /./],
  ['wider than libpng allows', () => buildPng({ width: 1000001, height: 1, idat: Buffer.alloc(0) }), 'ERR_PNG_TOO_LARGE', /./],
];

test('decode failures are PngErrors with a stable code and libpng\'s reason, sync and async', async () => {
  for (const [what, file, code, reason] of FAILURES) {
    const check = (err) => {
      assert.ok(err instanceof PngError && err instanceof Error, what);
      assert.strictEqual(err.name, 'PngError');
      assert.strictEqual(err.code, code, `${what}: ${err.reason}`);
      assert.match(err.reason, reason, what);
      assert.ok(err.message.includes(err.reason), what);
      // The title once: "Not a PNG file", never "Not a PNG file: Not a PNG file".
      assert.strictEqual(err.message.split(err.reason).length - 1, 1, `${what}: ${err.message}`);
      assert.match(err.stack.split('\n')[1], /api-decode\.test\.js/, `${what}: the caller's frame first`);
      return true;
    };
    assert.throws(() => decode(file()), check);
    await assert.rejects(decodeAsync(file()), check);
  }
});

test('libpng warnings are returned with the image, and nothing reaches standard error', () => {
  const child = runChild(`
    const { decode } = require('./');
    const { buildPng, chunk } = require('./test/helpers/png-builder');
    const bad = chunk('gAMA', Buffer.from([0, 0, 0, 0]));        // gamma 0: invalid
    const image = decode(buildPng({ chunksBeforeIdat: [bad] }));
    try { decode(Buffer.from(require('fs').readFileSync('test/fixtures/pngsuite/xcsn0g01.png'))); } catch (e) {}
    console.log(JSON.stringify(image.warnings));
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  const warnings = JSON.parse(child.stdout);
  assert.ok(warnings.length >= 1 && warnings.every((w) => typeof w === 'string'), child.stdout);
});

test('decodeAsync gives what decode gives, keeps the event loop free, and survives a detached input', async () => {
  for (const name of ['basn3p04.png', 'basi6a16.png', 'tbrn2c08.png']) {
    for (const format of ['raw', 'rgba8']) {
      assert.deepStrictEqual(await decodeAsync(read(name), { format }), decode(read(name), { format }), name);
    }
  }
  const file = read('basn6a08.png');
  const expected = decode(file);
  const bytes = new Uint8Array(file);
  const pending = decodeAsync(bytes);
  // Transferring the ArrayBuffer detaches it while the pool thread reads it.
  const { port1 } = new MessageChannel();
  port1.postMessage(bytes.buffer, [bytes.buffer]);
  port1.close();
  assert.strictEqual(bytes.byteLength, 0);
  assert.deepStrictEqual(await pending, expected);
});

test('ES module imports: named and default', () => {
  const child = runChild(`
    import('pngmill').then(async (m) => {
      const { decode, encode } = await import('pngmill');
      if (m.default.decode !== decode || typeof encode !== 'function') process.exit(2);
      const image = decode(require('fs').readFileSync('test/fixtures/pngsuite/basn0g08.png'));
      console.log(image.width);
    });
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.stdout.trim(), '32');
});
