'use strict';
// encode and encodeAsync: every format decode returns goes back to a file
// that decodes to the same format, rows and chunk information; plain pixel
// inputs; encoder options; refusals.
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('zlib');
const {
  decode, encode, encodeAsync, encodeAnimation, decodeFrames, crop, extend, fill, copy, PngError, __native_encode: nativeEncode,
} = require('..');
const { readChunks } = require('./helpers/png-chunks');
const { valid, read, referenceRgba } = require('./helpers/suite');
const { makeImage } = require('./helpers/images');

// Everything decode reports about a file except its warnings.
const described = ({ warnings, interlaced, ...rest }) => rest;

test('decode -> encode -> decode keeps format, rows and chunk information of every valid PngSuite file, with both engines', () => {
  for (const name of valid) {
    const file = read(name);
    const image = decode(file);
    for (const [engine, interlace] of [['fast', false], ['fast', true], ['libpng', false], ['libpng', true]]) {
      const png = encode(image, { interlace, engine });
      const again = decode(png);
      assert.deepStrictEqual(described(again), described(image), `${name} ${engine} interlace ${interlace}`);
      assert.strictEqual(again.interlaced, interlace);
      assert.ok(referenceRgba(png).equals(referenceRgba(file)), `${name}: pixels seen by another decoder`);
    }
  }
});

test("images decoded as 'rgba8' and 'rgba16' encode as RGBA files of the same pixels", () => {
  for (const name of ['tbbn3p08.png', 'basn0g02.png', 'basi4a16.png']) {
    for (const format of ['rgba8', 'rgba16']) {
      const image = decode(read(name), { format });
      const again = decode(encode(image));
      assert.deepStrictEqual([again.colorType, again.bitDepth], ['rgba', format === 'rgba8' ? 8 : 16]);
      assert.ok(again.data.equals(image.data), `${name} ${format}`);
    }
  }
});

test('plain pixels: colour type from the data length, premultiplied BGRA, stride, and the level-6 default', () => {
  const width = 40;
  const height = 30;
  for (const [bytesPerPixel, colorType] of [[1, 'gray'], [2, 'gray-alpha'], [3, 'rgb'], [4, 'rgba']]) {
    const data = makeImage(width, height, bytesPerPixel);
    const image = decode(encode({ width, height, data }));
    assert.strictEqual(image.colorType, colorType);
    assert.ok(image.data.equals(data), colorType);
  }
  // The libpng engine with the defaults (level 6, libpng's own filter and
  // strategy choice) writes the bytes of the native encoder at level 6.
  const rgba = makeImage(width, height, 4);
  const libpng = { engine: 'libpng' };
  assert.ok(encode({ width, height, data: rgba }, libpng).equals(nativeEncode(rgba, width, height, true, 6)));
  assert.ok(encode({ width, height, data: rgba }, { ...libpng, level: 0 }).equals(nativeEncode(rgba, width, height, true, 0)));
  assert.ok(encode({ width, height, data: rgba, premultiplied: true }, libpng)
    .equals(nativeEncode(rgba, width, height, true, 6, 1)));
  // The default engine writes the same pixels.
  const fast = encode({ width, height, data: rgba, premultiplied: true });
  assert.ok(decode(fast).data.equals(decode(nativeEncode(rgba, width, height, true, 6, 1)).data));
  // Rows with padding after each.
  const stride = width * 3 + 5;
  const padded = Buffer.alloc(stride * height, 0xee);
  const rgb = makeImage(width, height, 3);
  for (let y = 0; y < height; y++) rgb.copy(padded, y * stride, y * width * 3, (y + 1) * width * 3);
  assert.ok(decode(encode({ width, height, colorType: 'rgb', data: padded, stride })).data.equals(rgb));
  assert.ok(decode(encode({ width, height, colorType: 'rgb', data: padded.subarray(0, stride * (height - 1) + width * 3), stride }))
    .data.equals(rgb), 'the last row may stop at its end');
});

test('16-bit samples: a Uint16Array holds them in the machine order, bytes big-endian; the colour type follows bitDepth', () => {
  const samples = [1000, 60000, 0, 65535, 258, 513];
  const be = (list) => { const b = Buffer.alloc(list.length * 2); list.forEach((x, i) => b.writeUInt16BE(x, i * 2)); return b; };
  const values = (bytes) => Array.from({ length: bytes.length / 2 }, (_, i) => bytes.readUInt16BE(i * 2));
  const cases = [
    // [what, image, colorType written]
    ['Uint16Array grey, bitDepth and colorType inferred', { width: 6, height: 1, data: new Uint16Array(samples) }, 'gray'],
    ['Uint16Array RGB', { width: 2, height: 1, colorType: 'rgb', data: new Uint16Array(samples) }, 'rgb'],
    ['Int16Array grey + alpha', { width: 3, height: 1, data: new Int16Array(new Uint16Array(samples).buffer) }, 'gray-alpha'],
    ['a view at an offset with a stride in bytes', { width: 2, height: 1, colorType: 'gray-alpha', stride: 8, data: new Uint16Array(new Uint16Array([7, ...samples, 7]).buffer, 2, 4) }, 'gray-alpha'],
    ['Buffer, bitDepth 16 without colorType', { width: 6, height: 1, bitDepth: 16, data: be(samples) }, 'gray'],
    ['Buffer, bitDepth 16, 8 bytes a pixel', { width: 1, height: 1, bitDepth: 16, data: be(samples.slice(0, 4)) }, 'rgba'],
  ];
  for (const [what, image, colorType] of cases) {
    for (const engine of ['fast', 'libpng']) {
      const png = decode(encode(image, { engine }));
      assert.deepStrictEqual([png.colorType, png.bitDepth], [colorType, 16], what);
      assert.deepStrictEqual(values(png.data), Buffer.isBuffer(image.data) ? values(image.data) : [...new Uint16Array(image.data.buffer, image.data.byteOffset, image.data.length)], what);
    }
  }
  // The animation encoder's frames take them the same way.
  const frames = [new Uint16Array(samples), new Uint16Array(samples.slice().reverse())];
  const animation = encodeAnimation({ width: 3, height: 1, colorType: 'gray-alpha', frames: frames.map((data) => ({ data })) });
  assert.deepStrictEqual(decodeFrames(animation).frames.map((f) => values(f.image.data)), frames.map((f) => [...f]));
  // The operations keep a Uint16Array a Uint16Array in the machine order.
  const grey = { width: 3, height: 2, colorType: 'gray', data: new Uint16Array([1, 2, 3, 4, 5, 6]) };
  const part = crop(grey, { x: 1, y: 1, width: 2, height: 1 });
  assert.ok(part.data instanceof Uint16Array);
  assert.deepStrictEqual([...part.data], [5, 6]);
  assert.deepStrictEqual([...extend(part, { right: 1, background: 300 }).data], [5, 6, 300]);
  fill(grey, { x: 0, y: 0, width: 1, height: 1, color: 65534 });
  const target = { width: 3, height: 2, colorType: 'gray', bitDepth: 16, data: Buffer.alloc(12) };
  copy(grey, target);
  assert.deepStrictEqual(values(decode(encode(target)).data), [65534, 2, 3, 4, 5, 6]);

  // One sample a pixel with a palette given: a palette image (grey cannot carry one).
  assert.strictEqual(decode(encode({ width: 2, height: 1, data: Buffer.from([0, 1]), palette: [[0, 0, 0], [9, 9, 9]] })).colorType, 'palette');

  const refusals = [
    ['rows padded to a stride fit two colour types', { width: 2, height: 2, stride: 8, data: Buffer.alloc(16) }, /'image.colorType' must be given.*'gray', 'gray-alpha', 'rgb' or 'rgba'/],
    ['a Uint16Array at bitDepth 8', { width: 2, height: 1, bitDepth: 8, data: new Uint16Array(2) }, /'image.bitDepth' must be 16/],
    ['an odd stride through a Uint16Array', { width: 1, height: 2, colorType: 'gray', stride: 3, data: new Uint16Array(3) }, /'image.stride' must be even/],
  ];
  for (const [what, image, message] of refusals) {
    assert.throws(() => encode(image), { code: 'ERR_INVALID_ARG_VALUE', message }, what);
  }
});

test('every filter and strategy writes a file that decodes to the input', () => {
  const image = { width: 33, height: 17, colorType: 'rgba', bitDepth: 16, data: makeImage(33, 17, 8) };
  const sizes = new Set();
  const options = [
    ...['adaptive', 'none', 'sub', 'up', 'average', 'paeth', ['sub', 'paeth']].map((filter) => ({ filter })),
    ...['default', 'filtered', 'huffman', 'rle'].map((strategy) => ({ strategy })),
    { level: 9, filter: 'none', strategy: 'rle' },
  ];
  for (const option of options) {
    const png = encode(image, option);
    sizes.add(png.length);
    assert.ok(decode(png).data.equals(image.data), JSON.stringify(option));
  }
  assert.ok(sizes.size > 3, 'the options change the output');
  // One filter everywhere: every row of the unpacked stream starts with its type.
  const idat = Buffer.concat(readChunks(encode(image, { filter: 'up' })).filter((c) => c.type === 'IDAT').map((c) => c.data));
  const rows = zlib.inflateSync(idat);
  for (let y = 0; y < 17; y++) assert.strictEqual(rows[y * (33 * 8 + 1)], 2);
});

// Photo-like RGB: waves and gradients under a little noise, the kind of
// image whose file grows when deflate's window restarts too often.
function photoLike(width, height) {
  const data = Buffer.alloc(width * height * 3);
  let state = 1;
  for (let y = 0, i = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const wave = Math.sin(x / 37 + Math.cos(y / 53) * 2) * 0.25;
      const ramps = [x / width, y / height, (x + y) / (width + height)];
      for (let c = 0; c < 3; c++, i++) {
        state = (state * 1103515245 + 12345) >>> 0;
        const v = 0.5 + wave + (ramps[c] - 0.5) * 0.4 + ((state >>> 16) / 65536 - 0.5) * 0.06;
        data[i] = Math.round(Math.min(1, Math.max(0, v)) * 255);
      }
    }
  }
  return data;
}

test("the fast engine's file of a photo-like image at level 6 is within 2 % of libpng's", async () => {
  // 2.4 MB of filtered rows: strips longer than the least (see strips.h),
  // each restarting the window.
  const image = { width: 1024, height: 768, colorType: 'rgb', data: photoLike(1024, 768) };
  const fast = encode(image);
  const libpng = encode(image, { engine: 'libpng' });
  assert.ok(fast.length <= libpng.length * 1.02, `${fast.length} bytes against libpng's ${libpng.length}`);
  assert.ok(decode(fast).data.equals(image.data));
  assert.ok((await encodeAsync(image)).equals(fast), 'the pool writes the same bytes');
});

test('chunks are written only when the image carries them; text picks tEXt, zTXt or iTXt', () => {
  const data = makeImage(4, 4, 3);
  const types = (png) => readChunks(png).map((c) => c.type);
  assert.deepStrictEqual(types(encode({ width: 4, height: 4, data })), ['IHDR', 'IDAT', 'IEND']);
  const image = {
    width: 4, height: 4, data, colorType: 'rgb',
    gamma: 0.45455, background: [1, 2, 3], transparency: [4, 5, 6],
    density: { x: 3780, y: 3780, unit: 'meter' }, offset: { x: -1, y: 2, unit: 'micrometer' },
    time: new Date(Date.UTC(2024, 1, 29, 23, 59, 58)),
    text: [
      { keyword: 'Title', text: 'short' },
      { keyword: 'Comment', text: 'long '.repeat(400) },
      { keyword: 'Author', text: 'Zoë Ωmega', language: 'el' },
      { keyword: 'Software', text: 'x', compressed: true },
    ],
    iccProfile: null,
  };
  const png = encode(image);
  assert.deepStrictEqual(types(png).filter((t) => t !== 'IDAT').sort(),
    ['IEND', 'IHDR', 'bKGD', 'gAMA', 'iTXt', 'oFFs', 'pHYs', 'tEXt', 'tIME', 'tRNS', 'zTXt', 'zTXt'].sort());
  const again = decode(png);
  for (const key of ['gamma', 'background', 'transparency', 'density', 'offset', 'time']) {
    assert.deepStrictEqual(again[key], image[key], key);
  }
  assert.deepStrictEqual(again.text.map((t) => [t.keyword, t.text, t.language, t.compressed]), [
    ['Title', 'short', '', false],
    ['Comment', 'long '.repeat(400), '', true],
    ['Author', 'Zoë Ωmega', 'el', false],
    ['Software', 'x', '', true],
  ]);
  const srgb = decode(encode({ width: 4, height: 4, data, srgb: 'saturation' }));
  assert.strictEqual(srgb.srgb, 'saturation');
});

test('invalid images and options are refused before anything is written', () => {
  const rgb = { width: 4, height: 2, colorType: 'rgb', data: Buffer.alloc(24) };
  const pal = { width: 4, height: 2, colorType: 'palette', bitDepth: 2, data: Buffer.from([0x1b, 0x1b]), palette: [[0, 0, 0], [1, 1, 1], [2, 2, 2], [3, 3, 3]] };
  const cases = [
    ['not an object', null, 'ERR_INVALID_ARG_TYPE'],
    ['data not bytes', { ...rgb, data: [1, 2, 3] }, 'ERR_INVALID_ARG_TYPE'],
    ['width 0', { ...rgb, width: 0 }, 'ERR_OUT_OF_RANGE'],
    ['buffer too short', { ...rgb, data: Buffer.alloc(23) }, 'ERR_OUT_OF_RANGE'],
    ['buffer too long (16-bit rows as 8-bit)', { ...rgb, data: Buffer.alloc(48) }, 'ERR_OUT_OF_RANGE'],
    ['stride below row bytes', { ...rgb, stride: 11 }, 'ERR_OUT_OF_RANGE'],
    ['depth the type does not allow', { ...rgb, bitDepth: 4 }, 'ERR_INVALID_ARG_VALUE'],
    ['16-bit palette', { ...pal, bitDepth: 16 }, 'ERR_INVALID_ARG_VALUE'],
    ['unknown colour type', { ...rgb, colorType: 'cmyk' }, 'ERR_INVALID_ARG_VALUE'],
    ['no inferable colour type', { width: 4, height: 2, data: Buffer.alloc(40) }, 'ERR_INVALID_ARG_VALUE'],
    ['palette missing', { ...pal, palette: undefined }, 'ERR_INVALID_ARG_TYPE'],
    ['palette index out of range', { ...pal, palette: pal.palette.slice(0, 3) }, 'ERR_OUT_OF_RANGE'],
    ['palette larger than 2^depth', { ...pal, palette: [...pal.palette, [4, 4, 4]] }, 'ERR_OUT_OF_RANGE'],
    ['palette entry out of range', { ...pal, palette: [[0, 0, 256], ...pal.palette.slice(1)] }, 'ERR_OUT_OF_RANGE'],
    ['palette on grey', { ...rgb, colorType: 'gray', data: Buffer.alloc(8), palette: [[0, 0, 0]] }, 'ERR_INVALID_ARG_VALUE'],
    ['more alphas than entries', { ...pal, transparency: [1, 2, 3, 4, 5] }, 'ERR_OUT_OF_RANGE'],
    ['tRNS on RGBA', { ...rgb, colorType: 'rgba', data: Buffer.alloc(32), transparency: [1, 2, 3] }, 'ERR_INVALID_ARG_VALUE'],
    ['grey key above the depth', { width: 8, height: 1, colorType: 'gray', bitDepth: 1, data: Buffer.alloc(1), transparency: 2 }, 'ERR_OUT_OF_RANGE'],
    ['background index past the palette', { ...pal, background: 4 }, 'ERR_OUT_OF_RANGE'],
    ['gamma 0', { ...rgb, gamma: 0 }, 'ERR_OUT_OF_RANGE'],
    ['time not a Date', { ...rgb, time: '2020-01-01' }, 'ERR_INVALID_ARG_TYPE'],
    ['invalid Date', { ...rgb, time: new Date(NaN) }, 'ERR_OUT_OF_RANGE'],
    ['density unit', { ...rgb, density: { x: 1, y: 1, unit: 'inch' } }, 'ERR_INVALID_ARG_VALUE'],
    ['keyword too long', { ...rgb, text: [{ keyword: 'k'.repeat(80), text: '' }] }, 'ERR_INVALID_ARG_VALUE'],
    ['keyword not Latin-1', { ...rgb, text: [{ keyword: 'Ωmega', text: '' }] }, 'ERR_INVALID_ARG_VALUE'],
    ['NUL in text', { ...rgb, text: [{ keyword: 'Title', text: 'a\0b' }] }, 'ERR_INVALID_ARG_VALUE'],
    ['sRGB and iCCP together', { ...rgb, srgb: 'perceptual', iccProfile: { name: 'p', data: Buffer.alloc(4) } }, 'ERR_INVALID_ARG_VALUE'],
    ['premultiplied RGB', { ...rgb, premultiplied: true }, 'ERR_INVALID_ARG_VALUE'],
  ];
  for (const [what, image, code] of cases) {
    assert.throws(() => encode(image), { code }, what);
  }
  const options = [
    [{ level: 10 }, 'ERR_OUT_OF_RANGE'],
    [{ level: '6' }, 'ERR_INVALID_ARG_TYPE'],
    [{ filter: 'best' }, 'ERR_INVALID_ARG_VALUE'],
    [{ filter: [] }, 'ERR_INVALID_ARG_VALUE'],
    [{ strategy: 'fast' }, 'ERR_INVALID_ARG_VALUE'],
    [{ engine: 'zopfli' }, 'ERR_INVALID_ARG_VALUE'],
    [{ engine: 'fast', strategy: 'rle' }, 'ERR_INVALID_ARG_VALUE'],
    [{ interlace: 1 }, 'ERR_INVALID_ARG_TYPE'],
    ['level 6', 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [option, code] of options) assert.throws(() => encode(rgb, option), { code }, JSON.stringify(option));
});

test('an ICC profile libpng refuses is a PngError, and encodeAsync gives what encode gives', async () => {
  const rgb = { width: 4, height: 2, colorType: 'rgb', data: makeImage(4, 2, 3) };
  const bad = { ...rgb, iccProfile: { name: 'broken', data: Buffer.alloc(10) } };
  assert.throws(() => encode(bad), (err) => err instanceof PngError && err.code === 'ERR_PNG_ENCODE' && err.reason.length > 0);
  await assert.rejects(encodeAsync(bad), { name: 'PngError', code: 'ERR_PNG_ENCODE' });
  await assert.rejects(encodeAsync({ ...rgb, width: 0 }), { code: 'ERR_OUT_OF_RANGE' });
  for (const name of ['basn3p02.png', 'basn0g16.png', 'tbrn2c08.png']) {
    const image = decode(read(name));
    assert.ok((await encodeAsync(image, { level: 9 })).equals(encode(image, { level: 9 })), name);
  }
});
