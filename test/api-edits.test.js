'use strict';
// The chunks of an edited image: crop, canvas, extend, fill and copy keep the
// chunks that stay true, adjust the ones that can be made true again, drop
// the rest and name what they dropped in the result's warnings.
const test = require('node:test');
const assert = require('node:assert');
const { decode, encode, crop, canvas, extend, fill, copy } = require('..');
const { buildPng, chunk, uint32, int32 } = require('./helpers/png-builder');
const { readChunks } = require('./helpers/png-chunks');

// A 4 x 2 image of the format with the given chunk fields.
function image(format, fields = {}) {
  const { colorType, bitDepth = 8 } = format;
  const channels = { gray: 1, rgb: 3, palette: 1, 'gray-alpha': 2, rgba: 4 }[colorType];
  const rowBytes = Math.ceil((4 * channels * bitDepth) / 8);
  const data = Buffer.alloc(rowBytes * 2);
  if (colorType === 'palette') data.set([0, 0, 1, 2, 0, 1, 1, 1]);
  return { width: 4, height: 2, colorType, bitDepth, channels, rowBytes, data, warnings: [], ...fields };
}

const RGB = { colorType: 'rgb' };
const PALETTE = { palette: [[0, 0, 0], [255, 0, 0], [0, 0, 255], [9, 9, 9]] };
const dropped = (type) => new RegExp(`dropped ${type}\\b`);

const EDITS = {
  crop: (img) => crop(img, { x: 1, y: 1, width: 2, height: 1 }),
  canvas: (img) => canvas(img, { width: 6, height: 4, x: 2, y: 3, background: [7, 0, 0] }),
  extend: (img) => extend(img, { left: 1, top: 1 }),
  fill: (img) => fill(img, { x: 0, y: 0, width: 1, height: 1, color: [255, 1, 2] }),
};

// [what, format, chunk fields, edit, the fields expected after it (null:
// dropped), the chunk types named as dropped]
const CASES = [
  ['colour space, density, scale, calibration, text and Exif stay', RGB, {
    gamma: 0.45455, chromaticities: { whitePoint: [0.3127, 0.329], red: [0.64, 0.33], green: [0.3, 0.6], blue: [0.15, 0.06] },
    iccProfile: { name: 'p', data: Buffer.from('profile') }, cicp: { colorPrimaries: 1, transferFunction: 13, matrixCoefficients: 0, videoFullRange: 1 },
    density: { x: 2835, y: 2835, unit: 'meter' }, physicalScale: { unit: 'meter', width: 0.001, height: 0.001 },
    pixelCalibration: { name: 'temp', x0: 0, x1: 255, equation: 0, unit: 'K', parameters: ['0', '1'] },
    background: [1, 2, 3], transparency: [4, 5, 6], text: [{ keyword: 'Title', text: 't' }], exif: Buffer.from('MM\0*'),
  }, ['crop', 'canvas', 'extend', 'fill'], {}, []],
  ['hIST recomputed from a palette image\'s indices', { colorType: 'palette' }, { palette: PALETTE.palette, histogram: [1, 1, 1, 1] },
    ['crop'], { histogram: [0, 65535, 0, 0] }, []],
  ['hIST recomputed after a fill', { colorType: 'palette' }, { palette: PALETTE.palette, histogram: [1, 1, 1, 1] },
    [(img) => fill(img, { color: 3, x: 0, y: 0, width: 2, height: 2 })], { histogram: [0, 49151, 16384, 65535] }, []],
  ['hIST of a suggested palette dropped', RGB, { palette: PALETTE.palette, histogram: [1, 2, 3, 4] }, ['crop', 'fill'], { histogram: null }, ['hIST']],
  ['sPLT and cLLI describe the old pixels', RGB, {
    suggestedPalettes: [{ name: 'p', depth: 8, entries: [{ red: 1, green: 2, blue: 3, alpha: 255, frequency: 9 }] }], clli: { maxCll: 100, maxFall: 50 },
  }, ['crop', 'fill'], { suggestedPalettes: [], clli: null }, ['sPLT', 'cLLI']],
  ['sTER dropped when the size changes', RGB, { stereo: 'cross' }, ['crop', 'canvas', 'extend'], { stereo: null }, ['sTER']],
  ['sTER kept by a fill', RGB, { stereo: 'cross' }, ['fill'], { stereo: 'cross' }, []],
  ['sBIT kept by a crop and by colours that fit it', RGB, { significantBits: [5, 6, 5] },
    ['crop', 'extend', (img) => fill(img, { color: [255, 0, 8] })], { significantBits: [5, 6, 5] }, []],
  ['sBIT dropped by colours with more bits', RGB, { significantBits: [5, 6, 5] }, ['canvas', 'fill'], { significantBits: null }, ['sBIT']],
  ['oFFs in pixels follows the top-left pixel', RGB, { offset: { x: 10, y: 20, unit: 'pixel' } }, ['crop'], { offset: { x: 11, y: 21, unit: 'pixel' } }, []],
  ['oFFs moved by a canvas', RGB, { offset: { x: 10, y: 20, unit: 'pixel' } }, ['canvas'], { offset: { x: 8, y: 17, unit: 'pixel' } }, []],
  ['oFFs moved by an extend', RGB, { offset: { x: 10, y: 20, unit: 'pixel' } }, ['extend'], { offset: { x: 9, y: 19, unit: 'pixel' } }, []],
  ['oFFs kept by a fill', RGB, { offset: { x: 10, y: 20, unit: 'pixel' } }, ['fill'], { offset: { x: 10, y: 20, unit: 'pixel' } }, []],
  ['oFFs in micrometres through pHYs', RGB, { offset: { x: 10, y: 20, unit: 'micrometer' }, density: { x: 4000, y: 1000, unit: 'meter' } },
    ['crop'], { offset: { x: 260, y: 1020, unit: 'micrometer' } }, []],
  ['oFFs in micrometres without pHYs in metres', RGB, { offset: { x: 10, y: 20, unit: 'micrometer' } }, ['crop'], { offset: null }, ['oFFs']],
  ['oFFs past 2^31 - 1', RGB, { offset: { x: 2 ** 31 - 1, y: 0, unit: 'pixel' } }, ['crop'], { offset: null }, ['oFFs']],
  ['chunks not modelled: safe to copy kept in place, the others dropped', RGB, {
    chunks: [
      { type: 'prVt', data: Buffer.from('a'), position: 'beforePLTE' },
      { type: 'prVT', data: Buffer.from('b'), position: 'beforePLTE' },
      { type: 'vpAg', data: Buffer.alloc(9), position: 'beforeIDAT' },
      { type: 'zzZZ', data: Buffer.from('c'), position: 'afterIDAT' },
      { type: 'zzzz', data: Buffer.from('d'), position: 'afterIDAT' },
    ],
  }, ['crop', 'canvas', 'extend', 'fill'], {
    chunks: [
      { type: 'prVt', data: Buffer.from('a'), position: 'beforePLTE' },
      { type: 'vpAg', data: Buffer.alloc(9), position: 'beforeIDAT' },
      { type: 'zzzz', data: Buffer.from('d'), position: 'afterIDAT' },
    ],
  }, ['prVT', 'zzZZ']],
];

test('each edit keeps, adjusts or drops each kind of chunk, and names what it dropped', () => {
  for (const [what, format, fields, edits, expected, droppedTypes] of CASES) {
    for (const edit of edits) {
      const label = `${what}: ${typeof edit === 'string' ? edit : 'fill'}`;
      const before = image(format, fields);
      const after = (typeof edit === 'string' ? EDITS[edit] : edit)(before);
      for (const key of Object.keys(fields)) {
        assert.deepStrictEqual(after[key], key in expected ? expected[key] : fields[key], `${label}: ${key}`);
      }
      const named = after.warnings.filter((w) => /dropped/.test(w));
      assert.strictEqual(named.length, droppedTypes.length, `${label}: ${named.join('; ')}`);
      for (const type of droppedTypes) assert.ok(named.some((w) => dropped(type).test(w)), `${label}: ${type} named`);
    }
  }
});

test('tIME becomes the time of the edit; a new image leaves the input as it was', () => {
  const old = new Date(Date.UTC(2001, 0, 1));
  const fields = { time: old, significantBits: [5, 6, 5], chunks: [{ type: 'prVT', data: Buffer.from('b'), position: 'beforeIDAT' }] };
  const source = image(RGB, fields);
  const start = Math.floor(Date.now() / 1000) * 1000;
  const part = crop(source, { width: 1, height: 1 });
  assert.ok(part.time.getTime() >= start && part.time.getTime() <= Date.now(), String(part.time));
  assert.deepStrictEqual([source.time, source.chunks.length, source.warnings], [old, 1, []]);
  // In place: the image itself changes, warnings appended to its own.
  source.warnings.push('from the file');
  fill(source, { color: [1, 2, 3] });
  assert.deepStrictEqual([source.significantBits, source.chunks, source.warnings[0]], [null, [], 'from the file']);
  assert.ok(source.warnings.some((w) => /^fill: dropped sBIT/.test(w)) && source.warnings.some((w) => /^fill: dropped prVT/.test(w)));
});

test('copy keeps the target\'s sBIT only when the source has no more significant bits', () => {
  for (const [theirs, kept] of [[[4, 4, 4], true], [[5, 6, 5], true], [[8, 8, 8], false], [null, false]]) {
    const target = image(RGB, { significantBits: [5, 6, 5], chunks: [{ type: 'abcD', data: Buffer.alloc(1), position: 'beforeIDAT' }] });
    copy(image(RGB, { significantBits: theirs }), target, { width: 1, height: 1 });
    assert.deepStrictEqual(target.significantBits, kept ? [5, 6, 5] : null, JSON.stringify(theirs));
    assert.deepStrictEqual(target.chunks, [], 'abcD is not safe to copy');
  }
});

// A palette file with chunks of every class on every side of PLTE and IDAT,
// a gAMA of 0.45454 beside sRGB (written back only from the file's bytes).
const FILE = buildPng({
  width: 4, height: 2, colorType: 3,
  pixels: Buffer.from([0, 0, 1, 2, 0, 1, 1, 1]),
  chunksBeforeIdat: [
    chunk('gAMA', uint32(45454)), chunk('sRGB', Buffer.from([0])), chunk('sBIT', Buffer.from([5, 5, 5])),
    chunk('prVt', Buffer.from('a')), chunk('prVT', Buffer.from('b')),
    chunk('PLTE', Buffer.from([0, 0, 0, 255, 0, 0, 0, 0, 255, 9, 9, 9])),
    chunk('hIST', Buffer.from([0, 1, 0, 2, 0, 3, 0, 4])), chunk('oFFs', Buffer.concat([int32(100, -5), Buffer.from([0])])),
    chunk('miDt', Buffer.from('c')), chunk('miDT', Buffer.from('d')),
  ],
  chunksAfterIdat: [chunk('tIME', Buffer.from([7, 209, 1, 1, 0, 0, 0])), chunk('enDt', Buffer.from('e')), chunk('enDT', Buffer.from('f'))],
});

test('decode -> crop -> encode: the file\'s chunks kept in their places, adjusted, or dropped; the RGBA formats drop what is not safe to copy', () => {
  const image = decode(FILE);
  const part = crop(image, { x: 1, y: 1, width: 2, height: 1 });
  for (const engine of ['fast', 'libpng']) {
    const file = encode(part, { engine });
    const types = readChunks(file).map((c) => c.type);
    assert.deepStrictEqual(types.slice().sort(),
      ['IDAT', 'IEND', 'IHDR', 'PLTE', 'enDt', 'gAMA', 'hIST', 'miDt', 'oFFs', 'prVt', 'sBIT', 'sRGB', 'tIME'], engine);
    // Each on its side of PLTE and IDAT (the adjusted ones where the encoder puts them).
    const at = (type) => types.indexOf(type);
    assert.ok(at('prVt') < at('PLTE') && at('PLTE') < at('miDt') && at('PLTE') < at('hIST') && at('miDt') < at('IDAT') &&
      at('hIST') < at('IDAT') && at('IDAT') < at('enDt'), `${engine}: ${types.join(' ')}`);
    // gAMA as the file stored it: libpng reports 0.45455 beside sRGB and
    // would not write 0.45454 from a value.
    assert.deepStrictEqual(readChunks(file).find((c) => c.type === 'gAMA').data, uint32(45454), engine);
    const again = decode(file);
    assert.deepStrictEqual([again.srgb, again.significantBits, again.histogram, again.offset],
      ['perceptual', [5, 5, 5], [0, 65535, 0, 0], { x: 101, y: -4, unit: 'pixel' }], engine);
    assert.ok(again.time > new Date(Date.UTC(2001, 0, 1)), String(again.time));
  }
  assert.deepStrictEqual(part.warnings.map((w) => /dropped (\w+)/.exec(w)[1]), ['prVT', 'miDT', 'enDT']);

  const rgba = decode(FILE, { format: 'rgba8' });
  assert.deepStrictEqual(rgba.chunks.map((c) => `${c.type} ${c.position}`), ['prVt beforePLTE', 'miDt beforeIDAT', 'enDt afterIDAT']);
  assert.deepStrictEqual(rgba.warnings.filter((w) => /dropped/.test(w)).length, 3);
  assert.deepStrictEqual([rgba.significantBits, rgba.time], [[5, 5, 5, 8], new Date(Date.UTC(2001, 0, 1))]);
  assert.deepStrictEqual(readChunks(encode(rgba)).map((c) => c.type).filter((t) => /^(prV|miD|enD)/.test(t)), ['prVt', 'miDt', 'enDt']);
});
