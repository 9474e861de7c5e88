'use strict';
// __native_encode_image and __native_encode_image_async: every PNG format,
// chunks, filters, strategies, interlacing, the refusals, and the thread pool.
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('zlib');
const png = require('..');
const { readChunks } = require('./helpers/png-chunks');
const { iccProfile } = require('./helpers/png-builder');
const { makeImage } = require('./helpers/images');
const { runChild, workerTeardownRounds } = require('./helpers/run-child');
const { decodeInChild } = require('./helpers/decode-child');
const { DEPTHS, rowBytesOf, encodeImageAsync, makeRows, paletteOf, idatOf } = require('./helpers/encode-rows');

const encodeImage = png.__native_encode_image;
const PngImage = png.__native_PngImage;
const TYPE_NAMES = { 0: 'gray-scale', 2: 'rgb', 3: 'palette', 4: 'gray-scale-alpha', 6: 'rgba' };

test('every colour type and depth round-trips, odd widths, stride padding, interlaced or not', async () => {
  for (const colorType of [0, 2, 3, 4, 6]) {
    for (const bitDepth of DEPTHS[colorType]) {
      for (const [width, height, padding] of [[1, 1, 0], [13, 7, 0], [37, 5, 3]]) {
        for (const interlace of [false, true]) {
          const entries = colorType === 3 ? Math.min(1 << bitDepth, 200) : 0;
          const stride = rowBytesOf(width, bitDepth, colorType) + padding;
          const { data, expected } = makeRows({ width, height, bitDepth, colorType, stride, entries });
          const options = { width, height, bitDepth, colorType, stride, interlace };
          if (entries) options.palette = paletteOf(entries);
          const name = JSON.stringify({ ...options, palette: entries });
          const file = encodeImage(data, options);
          const image = new PngImage(file);
          assert.strictEqual(image.colorType, TYPE_NAMES[colorType], name);
          assert.strictEqual(image.bitDepth, bitDepth, name);
          assert.strictEqual(image.interlaceType, interlace ? 'adam7' : 'none', name);
          assert.ok(image.data.equals(expected), name);
          // The unused bits are cleared in the file itself, not only by the decoder.
          if (!interlace && (width * bitDepth) % 8) {
            const filtered = zlib.inflateSync(idatOf(file));
            const rowBytes = expected.length / height;
            for (let y = 0; y < height; y++) {
              assert.strictEqual(filtered[(y + 1) * (rowBytes + 1) - 1], expected[(y + 1) * rowBytes - 1], name);
            }
          }
          if (width === 13) assert.ok((await encodeImageAsync(data, options)).equals(file), `async ${name}`);
        }
      }
    }
  }
});

test('defaults and premultiplied BGRA reproduce __native_encode byte for byte', () => {
  for (const [width, height] of [[1, 1], [31, 17], [64, 3]]) {
    for (const hasAlpha of [false, true]) {
      for (const level of [-1, 0, 6, 9]) {
        const pixels = makeImage(width, height, hasAlpha ? 4 : 3, width);
        const colorType = hasAlpha ? 6 : 2;
        const name = `${width}x${height} alpha ${hasAlpha} level ${level}`;
        const expected = png.__native_encode(pixels, width, height, hasAlpha, level, 0);
        assert.ok(encodeImage(pixels, { width, height, colorType, bitDepth: 8, level }).equals(expected), name);
        if (level === 6) assert.ok(encodeImage(pixels, { width, height, colorType }).equals(expected), name);
        if (hasAlpha) {
          const bgra = png.__native_encode(pixels, width, height, true, level, 1);
          const options = { width, height, colorType: 6, bitDepth: 8, level, premultipliedBgra: true };
          assert.ok(encodeImage(pixels, options).equals(bgra), `premultiplied ${name}`);
        }
      }
    }
  }
});

test('each filter mask and strategy decodes to the input, and reaches libpng', () => {
  const width = 40;
  const height = 12;
  const pixels = makeImage(width, height, 3, 5);
  const base = { width, height, colorType: 2, bitDepth: 8 };
  const filterTypes = (file) => {
    const filtered = zlib.inflateSync(idatOf(file));
    return Array.from({ length: height }, (_, y) => filtered[y * (width * 3 + 1)]);
  };
  // A single bit: every row uses that filter.
  for (const [bit, type] of [[0x08, 0], [0x10, 1], [0x20, 2], [0x40, 3], [0x80, 4]]) {
    const file = encodeImage(pixels, { ...base, filter: bit });
    assert.deepStrictEqual(filterTypes(file), Array(height).fill(type), `filter ${bit}`);
    assert.ok(new PngImage(file).data.equals(pixels), `filter ${bit}`);
  }
  // Two bits: libpng picks between them per row.
  const mixed = filterTypes(encodeImage(pixels, { ...base, filter: 0x08 | 0x80 }));
  assert.ok(mixed.every((t) => t === 0 || t === 4));
  // Large enough for Z_RLE to find runs that Z_HUFFMAN_ONLY does not use.
  const square = makeImage(64, 64, 3, 5);
  const files = [-1, 0, 1, 2, 3].map((strategy) => encodeImage(square, { width: 64, height: 64, colorType: 2, strategy }));
  for (const file of files) assert.ok(new PngImage(file).data.equals(square));
  // libpng's choice with filters on is Z_FILTERED (1), not zlib's default.
  assert.ok(files[0].equals(files[2]));
  assert.strictEqual(new Set(files.slice(1).map((f) => f.toString('hex'))).size, 4);
});

// keyword \0 rest, as Latin-1 text and bytes
function splitKeyword(data) {
  const end = data.indexOf(0);
  return [data.subarray(0, end).toString('latin1'), data.subarray(end + 1)];
}

function readText(chunk) {
  const [keyword, rest] = splitKeyword(chunk.data);
  if (chunk.type === 'tEXt') return { type: 0, keyword, text: rest.toString('latin1') };
  if (chunk.type === 'zTXt') return { type: 1, keyword, text: zlib.inflateSync(rest.subarray(1)).toString('latin1') };
  const compressed = rest[0] === 1;
  const languageEnd = rest.indexOf(0, 2);
  const translatedEnd = rest.indexOf(0, languageEnd + 1);
  const body = rest.subarray(translatedEnd + 1);
  return {
    type: compressed ? 3 : 2,
    keyword,
    language: rest.subarray(2, languageEnd).toString('latin1'),
    translatedKeyword: rest.subarray(languageEnd + 1, translatedEnd).toString('utf8'),
    text: (compressed ? zlib.inflateSync(body) : body).toString('utf8'),
  };
}

test('chunks are written as given, before the image data, and read back', () => {
  const text = [
    { type: 0, keyword: 'Title', text: 'Caf\u00e9 au lait\nline two' },
    { type: 1, keyword: 'Comment', text: 'z'.repeat(500) },
    { type: 2, keyword: 'Author', text: 'Sn\u00f8 \u2603 \u{1f600}', language: 'en-GB', translatedKeyword: 'Verfasser \u00e4' },
    { type: 3, keyword: 'Description', text: '\u65e5\u672c'.repeat(100), language: '', translatedKeyword: '' },
  ];
  const cases = [
    {
      name: 'palette with everything',
      options: {
        width: 5, height: 3, colorType: 3, bitDepth: 4, palette: paletteOf(9),
        transparency: Buffer.from([0, 128, 255]), background: 8, gamma: 45455, srgb: 2,
        density: { x: 2835, y: 1417, unit: 1 }, offset: { x: -20, y: 2147483647, unit: 0 },
        time: { year: 2024, month: 2, day: 29, hour: 23, minute: 59, second: 60 }, text,
      },
      order: 'IHDR gAMA sRGB PLTE tRNS bKGD oFFs pHYs tIME tEXt zTXt iTXt iTXt IDAT IEND',
      trns: Buffer.from([0, 128, 255]),
      getters: {
        gamma: 0.45455, backgroundColor: { index: 8 }, offsetX: -20, offsetY: 2147483647,
        pixelsPerMeterX: 2835, pixelsPerMeterY: 1417,
        time: { year: 2024, month: 2, day: 29, hour: 23, minute: 59, second: 60 },
      },
    },
    {
      name: 'RGB: suggested palette, transparent colour, iCCP',
      options: {
        width: 3, height: 2, colorType: 2, bitDepth: 16, palette: paletteOf(256),
        transparency: [65535, 0, 4660], background: [1, 2, 3], gamma: 100000,
        iccProfile: { name: 'Display P\u00e9', data: iccProfile('RGB ') },
        offset: { x: 5, y: 6, unit: 1 }, density: { x: 3, y: 2, unit: 0 },
      },
      order: 'IHDR gAMA iCCP PLTE tRNS bKGD oFFs pHYs IDAT IEND',
      trns: Buffer.from([0xff, 0xff, 0, 0, 0x12, 0x34]),
      icc: ['Display P\u00e9', iccProfile('RGB ')],
      getters: {
        gamma: 1, backgroundColor: { red: 1, green: 2, blue: 3 }, offsetX: 0, offsetY: 0,
        pixelsPerMeterX: 0, pixelsPerMeterY: 0, time: undefined,
      },
    },
    {
      name: 'grey 2-bit: transparent level, grey background, grey profile',
      options: {
        width: 7, height: 1, colorType: 0, bitDepth: 2, transparency: 3, background: 2,
        iccProfile: { name: 'g', data: iccProfile('GRAY') },
      },
      order: 'IHDR iCCP tRNS bKGD IDAT IEND',
      trns: Buffer.from([0, 3]),
      icc: ['g', iccProfile('GRAY')],
      getters: { palette: undefined, gamma: undefined, backgroundColor: { gray: 2 } },
    },
    {
      name: 'grey + alpha and RGBA take a background, no tRNS',
      options: { width: 2, height: 2, colorType: 4, bitDepth: 16, background: 65535, srgb: 0 },
      order: 'IHDR sRGB bKGD IDAT IEND',
      getters: { backgroundColor: { gray: 65535 }, gamma: 0.45455 },
    },
  ];
  const files = cases.map(({ name, options }) => {
    const { data, expected } = makeRows({ ...options, entries: 9 });
    return { name, bytes: encodeImage(data, options), expected };
  });
  // Read back in a child process, which sees libpng's warning about the
  // minimal ICC profiles.
  const decoded = decodeInChild(files, { withData: true });
  for (const [i, { name, options, order, trns, icc, getters }] of cases.entries()) {
    const chunks = readChunks(files[i].bytes);
    assert.strictEqual(chunks.map((c) => c.type).join(' '), order, name);
    const image = { ...decoded[i].properties, data: decoded[i].data };
    assert.strictEqual(decoded[i].error, null, name);
    assert.strictEqual(decoded[i].stderr, icc ? 'libpng warning: iCCP: too short\n' : '', name);
    assert.ok(image.data.equals(files[i].expected), name);
    for (const [key, value] of Object.entries(getters)) assert.deepStrictEqual(image[key], value, `${name}: ${key}`);
    if (options.palette) {
      assert.deepStrictEqual(image.palette, Array.from({ length: options.palette.length / 3 }, (_, i) => ({
        red: options.palette[3 * i], green: options.palette[3 * i + 1], blue: options.palette[3 * i + 2],
      })), name);
    }
    const find = (type) => chunks.find((c) => c.type === type);
    if (trns) assert.ok(find('tRNS').data.equals(trns), name);
    if (icc) {
      const [profileName, rest] = splitKeyword(find('iCCP').data);
      assert.strictEqual(profileName, icc[0], name);
      assert.strictEqual(rest[0], 0, name);
      assert.ok(zlib.inflateSync(rest.subarray(1)).equals(icc[1]), name);
    }
    if (options.text) {
      const written = chunks.filter((c) => /^(tEXt|zTXt|iTXt)$/.test(c.type)).map(readText);
      assert.deepStrictEqual(written, options.text.map((t) => (t.type < 2 ? { type: t.type, keyword: t.keyword, text: t.text } : t)), name);
    }
  }
  // An empty compressed text is stored uncompressed by libpng.
  const empty = encodeImage(Buffer.alloc(4), { width: 1, height: 1, text: [{ type: 1, keyword: 'k' }, { type: 3, keyword: 'l', text: '' }] });
  assert.deepStrictEqual(readChunks(empty).map((c) => c.type), ['IHDR', 'tEXt', 'iTXt', 'IDAT', 'IEND']);
});

test('refusals: the error class, code and message that names the option', async () => {
  const rgb = { width: 4, height: 2, colorType: 2, bitDepth: 8 };
  const rgbData = Buffer.alloc(24);
  const pal = { width: 3, height: 1, colorType: 3, bitDepth: 2, palette: paletteOf(3) };
  const grey = { width: 2, height: 1, colorType: 0, bitDepth: 4 };
  const R = [RangeError, 'ERR_OUT_OF_RANGE'];
  const V = [TypeError, 'ERR_INVALID_ARG_VALUE'];
  const T = [TypeError, 'ERR_INVALID_ARG_TYPE'];
  const E = [Error, 'ERR_PNG_ENCODE'];
  const cases = [
    // [what, options, data, kind, message]
    ['width 0', { ...rgb, width: 0 }, rgbData, R, /^options\.width must be an integer from 1 to 1000000\.$/],
    ['height above 1,000,000', { ...rgb, height: 1000001 }, rgbData, R, /^options\.height /],
    ['a fractional width', { ...rgb, width: 1.5 }, rgbData, R, /^options\.width must be an integer\.$/],
    ['width NaN', { ...rgb, width: NaN }, rgbData, R, /^options\.width must be an integer\.$/],
    ['width as a string', { ...rgb, width: '4' }, rgbData, T, /^options\.width must be a number\.$/],
    ['a BigInt level', { ...rgb, level: 1n }, rgbData, T, /^options\.level must be a number\.$/],
    ['interlace as 1', { ...rgb, interlace: 1 }, rgbData, T, /^options\.interlace must be a boolean\.$/],
    ['colour type 5', { ...rgb, colorType: 5 }, rgbData, V, /^options\.colorType /],
    ['RGB at 4 bits', { ...rgb, bitDepth: 4 }, rgbData, V, /^options\.bitDepth must suit options\.colorType/],
    ['palette at 16 bits', { ...pal, bitDepth: 16 }, rgbData, V, /^options\.bitDepth /],
    ['grey at 3 bits', { ...grey, bitDepth: 3 }, rgbData, V, /^options\.bitDepth /],
    ['premultiplied RGB', { ...rgb, premultipliedBgra: true }, rgbData, V, /^options\.premultipliedBgra /],
    ['premultiplied 16-bit RGBA', { width: 1, height: 1, colorType: 6, bitDepth: 16, premultipliedBgra: true }, Buffer.alloc(8), V, /^options\.premultipliedBgra /],
    ['level 10', { ...rgb, level: 10 }, rgbData, R, /^options\.level /],
    ['level -2', { ...rgb, level: -2 }, rgbData, R, /^options\.level /],
    ['strategy 4 (Z_FIXED)', { ...rgb, strategy: 4 }, rgbData, R, /^options\.strategy /],
    ['filter with low bits', { ...rgb, filter: 0x09 }, rgbData, V, /^options\.filter /],
    ['filter above 0xff', { ...rgb, filter: 0x100 }, rgbData, V, /^options\.filter /],
    ['stride below rowBytes', { ...rgb, stride: 11 }, rgbData, R, /^options\.stride /],
    ['stride -1 given', { ...rgb, stride: -1 }, rgbData, R, /^options\.stride /],
    ['one byte short', rgb, rgbData.subarray(1), R, /^data must hold /],
    ['short for the stride', { ...rgb, stride: 13 }, Buffer.alloc(24), R, /^data must hold /],
    ['a huge stride', { ...rgb, stride: 2 ** 53 - 1 }, rgbData, R, /^data must hold /],
    ['palette image without palette', { ...pal, palette: undefined }, Buffer.alloc(1), V, /^options\.palette is required/],
    ['palette on grey', { ...grey, palette: paletteOf(2) }, Buffer.alloc(1), V, /^options\.palette is not allowed/],
    ['palette not whole entries', { ...pal, palette: Buffer.alloc(7) }, Buffer.alloc(1), V, /^options\.palette must hold/],
    ['palette of 257 entries', { ...rgb, palette: paletteOf(257) }, rgbData, V, /^options\.palette must hold/],
    ['palette larger than 2^depth', { ...pal, palette: paletteOf(5) }, Buffer.alloc(1), V, /2\^bitDepth/],
    ['palette as an array', { ...pal, palette: [1, 2, 3] }, Buffer.alloc(1), T, /^options\.palette must be a Buffer/],
    ['index beyond the palette', pal, Buffer.from([0b00011100]), V, /^data holds a palette index/],
    ['index beyond the palette in the last pixel', { ...pal, width: 4, palette: paletteOf(3) }, Buffer.from([0b00011011]), V, /palette index/],
    ['tRNS on RGBA', { width: 1, height: 1, transparency: [1, 2, 3] }, Buffer.alloc(4), V, /with alpha/],
    ['tRNS on grey + alpha', { width: 1, height: 1, colorType: 4, transparency: 1 }, Buffer.alloc(2), V, /with alpha/],
    ['tRNS grey level 16 at 4 bits', { ...grey, transparency: 16 }, Buffer.alloc(1), R, /^options\.transparency samples/],
    ['tRNS array on grey', { ...grey, transparency: [1, 2, 3] }, Buffer.alloc(1), V, /^options\.transparency must be alphas/],
    ['tRNS of two numbers', { ...rgb, transparency: [1, 2] }, rgbData, V, /^options\.transparency must be an array of three/],
    ['tRNS number on a palette image', { ...pal, transparency: 1 }, Buffer.alloc(1), V, /^options\.transparency must be alphas/],
    ['more alphas than entries', { ...pal, transparency: Buffer.alloc(4) }, Buffer.alloc(1), V, /1 to \(palette entries\)/],
    ['no alphas', { ...pal, transparency: Buffer.alloc(0) }, Buffer.alloc(1), V, /1 to \(palette entries\)/],
    ['gamma 0', { ...rgb, gamma: 0 }, rgbData, R, /^options\.gamma must be an integer from 16/],
    ['gamma with sRGB', { ...rgb, gamma: 50000, srgb: 0 }, rgbData, V, /^options\.gamma must be 45455/],
    ['sRGB intent 4', { ...rgb, srgb: 4 }, rgbData, R, /^options\.srgb /],
    ['sRGB and iCCP', { ...rgb, srgb: 0, iccProfile: { name: 'p', data: iccProfile('RGB ') } }, rgbData, V, /cannot be given together/],
    ['iCCP without name', { ...rgb, iccProfile: { data: iccProfile('RGB ') } }, rgbData, V, /^options\.iccProfile\.name /],
    ['iCCP name of 80 characters', { ...rgb, iccProfile: { name: 'n'.repeat(80), data: iccProfile('RGB ') } }, rgbData, V, /^options\.iccProfile\.name /],
    ['iCCP without data', { ...rgb, iccProfile: { name: 'p' } }, rgbData, T, /^options\.iccProfile\.data must be a Buffer/],
    ['iCCP grey profile on RGB', { ...rgb, iccProfile: { name: 'p', data: iccProfile('GRAY') } }, rgbData, E, /^profile 'p': /],
    ['iCCP too short', { ...rgb, iccProfile: { name: 'p', data: Buffer.alloc(0) } }, rgbData, E, /^profile 'p': .*too short/],
    // No reader keeps a profile shorter than the ICC header's 132 bytes.
    ['iCCP of 131 bytes', { ...rgb, iccProfile: { name: 'p', data: iccProfile('RGB ').subarray(0, 131) } }, rgbData, E, /^profile 'p': .*too short/],
    ['background index beyond the palette', { ...pal, background: 3 }, Buffer.alloc(1), R, /below the palette entries/],
    ['background array on grey', { ...grey, background: [1, 1, 1] }, Buffer.alloc(1), V, /^options\.background must be a number/],
    ['background 256 at 8 bits', { ...rgb, background: [0, 256, 0] }, rgbData, R, /^options\.background samples/],
    ['background as a string', { ...rgb, background: 'red' }, rgbData, T, /^options\.background must be a number or an array/],
    ['density unit 2', { ...rgb, density: { x: 1, y: 1, unit: 2 } }, rgbData, R, /^options\.density /],
    ['density above 2^31 - 1', { ...rgb, density: { x: 2 ** 31, y: 1, unit: 1 } }, rgbData, R, /^options\.density /],
    ['offset -2^31', { ...rgb, offset: { x: -(2 ** 31), y: 0, unit: 0 } }, rgbData, R, /^options\.offset /],
    ['offset as a number', { ...rgb, offset: 5 }, rgbData, T, /^options\.offset must be an object/],
    ['time month 13', { ...rgb, time: { year: 2000, month: 13, day: 1 } }, rgbData, R, /^options\.time /],
    ['time second 61', { ...rgb, time: { year: 2000, month: 1, day: 1, second: 61 } }, rgbData, R, /^options\.time /],
    ['time with no day', { ...rgb, time: { year: 2000, month: 1 } }, rgbData, R, /^options\.time /],
    ['time year 65536', { ...rgb, time: { year: 65536, month: 1, day: 1 } }, rgbData, R, /^options\.time /],
    ['text not an array', { ...rgb, text: { keyword: 'a' } }, rgbData, T, /^options\.text must be an array/],
    ['text entry not an object', { ...rgb, text: ['a'] }, rgbData, T, /^options\.text\[0\] must be an object/],
    ['text type 4', { ...rgb, text: [{ type: 4, keyword: 'a' }] }, rgbData, R, /^options\.text type/],
    ['text without keyword', { ...rgb, text: [{ text: 'x' }] }, rgbData, V, /^options\.text keyword/],
    ['keyword with a leading space', { ...rgb, text: [{ keyword: ' a' }] }, rgbData, V, /^options\.text keyword/],
    ['keyword with a trailing space', { ...rgb, text: [{ keyword: 'a ' }] }, rgbData, V, /^options\.text keyword/],
    ['keyword with two spaces', { ...rgb, text: [{ keyword: 'a  b' }] }, rgbData, V, /^options\.text keyword/],
    ['keyword of 80 characters', { ...rgb, text: [{ keyword: 'k'.repeat(80) }] }, rgbData, V, /^options\.text keyword/],
    ['keyword with a tab', { ...rgb, text: [{ keyword: 'a\tb' }] }, rgbData, V, /^options\.text keyword/],
    ['keyword with a NUL', { ...rgb, text: [{ keyword: 'a\0b' }] }, rgbData, V, /^options\.text keyword/],
    ['keyword beyond Latin-1', { ...rgb, text: [{ type: 2, keyword: '\u0100' }] }, rgbData, V, /^options\.text\[0\]\.keyword must hold only Latin-1/],
    ['tEXt beyond Latin-1', { ...rgb, text: [{ keyword: 'a', text: '\u2603' }] }, rgbData, V, /^options\.text\[0\]\.text must hold only Latin-1/],
    ['text with a NUL', { ...rgb, text: [{ type: 2, keyword: 'a', text: 'x\0y' }] }, rgbData, V, /must not contain NUL/],
    ['language on tEXt', { ...rgb, text: [{ keyword: 'a', language: 'en' }] }, rgbData, V, /only allowed for types 2 and 3/],
    ['language with an underscore', { ...rgb, text: [{ type: 2, keyword: 'a', language: 'en_GB' }] }, rgbData, V, /^options\.text language/],
    ['text as a number', { ...rgb, text: [{ keyword: 'a', text: 5 }] }, rgbData, T, /^options\.text\[0\]\.text must be a string/],
  ];
  for (const [what, options, data, [ErrorClass, code], message] of cases) {
    const check = (error) => {
      assert.strictEqual(error.constructor, ErrorClass, what);
      assert.strictEqual(error.code, code, what);
      assert.match(error.message, message, what);
      return true;
    };
    assert.throws(() => encodeImage(data, options), check, what);
    if (code === 'ERR_PNG_ENCODE') {
      await assert.rejects(encodeImageAsync(data, options), check, what);
    } else {
      assert.throws(() => png.__native_encode_image_async(data, options, assert.fail), check, what);
    }
  }
});

test('data, options and callback that are no such things', () => {
  const options = { width: 1, height: 1 };
  for (const data of [undefined, null, [0, 0, 0, 0], new ArrayBuffer(4), 'abcd', {}]) {
    for (const call of [() => encodeImage(data, options), () => png.__native_encode_image_async(data, options, () => {})]) {
      assert.throws(call, { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: 'data must be a Buffer or another ArrayBufferView.' });
    }
  }
  for (const value of [undefined, null, 1, 'x']) {
    assert.throws(() => encodeImage(Buffer.alloc(4), value), { code: 'ERR_INVALID_ARG_TYPE', message: 'options must be an object.' });
  }
  for (const callback of [undefined, {}, 'f']) {
    assert.throws(() => png.__native_encode_image_async(Buffer.alloc(4), options, callback), { code: 'ERR_INVALID_ARG_TYPE', message: 'callback must be a function.' });
  }
  // Any ArrayBufferView, at its own offset.
  const backing = new Uint8Array(16).fill(9);
  const view = new DataView(backing.buffer, 4, 4);
  assert.ok(encodeImage(view, options).equals(encodeImage(Buffer.alloc(4, 9), options)));
  // A thrown getter's exception reaches the caller as it is, nested too.
  const boom = new Error('boom');
  const throwing = (at, object = {}) => Object.defineProperty(object, at, { get() { throw boom; } });
  for (const bad of [
    throwing('height', { width: 1 }),
    { ...options, time: throwing('minute') },
    { ...options, text: [throwing('text', { keyword: 'a' })] },
    { ...options, text: throwing(0, []) },
    new Proxy({}, { get() { throw boom; } }),
  ]) {
    assert.throws(() => encodeImage(Buffer.alloc(4), bad), (e) => e === boom);
    assert.throws(() => png.__native_encode_image_async(Buffer.alloc(4), bad, assert.fail), (e) => e === boom);
  }
  // A setter on Error.prototype.code is not called; the error gets its own.
  Object.defineProperty(Error.prototype, 'code', { set() { throw boom; }, configurable: true });
  try {
    assert.throws(() => encodeImage(Buffer.alloc(4), { width: 0 }), (e) => Object.hasOwn(e, 'code') && e.code === 'ERR_OUT_OF_RANGE');
  } finally {
    delete Error.prototype.code;
  }
});

test('data detached or resized by an options getter is measured afterwards', async () => {
  const { MessageChannel } = require('worker_threads');
  const detachIn = (buffer) => ({
    height: 1,
    get width() {
      const { port1 } = new MessageChannel();
      port1.postMessage(buffer, [buffer]);
      port1.close();
      return 1;
    },
  });
  const first = new Uint8Array(4);
  assert.throws(() => encodeImage(first, detachIn(first.buffer)), { code: 'ERR_OUT_OF_RANGE', message: /^data must hold/ });
  const second = new Uint8Array(4);
  assert.throws(() => png.__native_encode_image_async(second, detachIn(second.buffer), assert.fail), { message: /^data must hold/ });

  // The async job holds the memory: detaching or resizing after the call changes nothing.
  const pixels = makeImage(16, 16, 4, 3);
  const expected = encodeImage(pixels, { width: 16, height: 16 });
  const held = new Uint8Array(pixels);
  const pending = encodeImageAsync(held, { width: 16, height: 16 });
  const { port1 } = new MessageChannel();
  port1.postMessage(held.buffer, [held.buffer]);
  port1.close();
  assert.ok((await pending).equals(expected));
  if (typeof ArrayBuffer.prototype.resize === 'function') {
    const resizable = new ArrayBuffer(pixels.length, { maxByteLength: pixels.length * 2 });
    new Uint8Array(resizable).set(pixels);
    const job = encodeImageAsync(new Uint8Array(resizable), { width: 16, height: 16 });
    resizable.resize(0);
    assert.ok((await job).equals(expected));
  }
});

test('async: callback(null, buffer) after the call returned, equal to sync, jobs side by side', async () => {
  const jobs = [];
  for (let i = 0; i < 24; i++) {
    const colorType = [0, 2, 3, 4, 6][i % 5];
    const bitDepth = DEPTHS[colorType][i % DEPTHS[colorType].length];
    const options = { width: 20 + i, height: 9, colorType, bitDepth, interlace: i % 2 === 1, level: i % 10, filter: [0, 0x10, 0xf8][i % 3] };
    if (colorType === 3) options.palette = paletteOf(1 << Math.min(bitDepth, 7));
    const { data } = makeRows({ ...options, entries: options.palette ? options.palette.length / 3 : 0, seed: i });
    let returned = false;
    jobs.push(new Promise((resolve) => {
      const result = png.__native_encode_image_async(data, options, (...args) => {
        assert.ok(returned);
        assert.deepStrictEqual([args.length, args[0]], [2, null]);
        assert.ok(args[1].equals(encodeImage(data, options)));
        resolve();
      });
      assert.strictEqual(result, undefined);
      returned = true;
    }));
  }
  await Promise.all(jobs);
});

test('terminating workers with image encodes queued and running exits cleanly', () => {
  const source = `
    const { parentPort } = require('worker_threads');
    const png = require(process.cwd());
    const data = Buffer.alloc(160 * 160 * 8, 7);
    const options = { width: 160, height: 160, bitDepth: 16, interlace: true, level: 9,
      text: [{ type: 3, keyword: 'k', text: 'x'.repeat(10000) }] };
    for (let i = 0; i < 32; i++) png.__native_encode_image_async(data, options, () => parentPort.postMessage('called'));
    parentPort.postMessage('queued');
  `;
  const child = runChild(workerTeardownRounds({
    rounds: 12,
    perRound: 4,
    workerSource: source,
    mainJob: `(j, done) => png.__native_encode_image_async(Buffer.alloc(32 * 32 * 3), { width: 32, height: 32, colorType: 2 }, (err, out) => {
      if (err || !Buffer.isBuffer(out)) process.exit(4);
      done();
    })`,
  }));
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.signal, null);
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, 'ok\n');
});
