'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { __native_PngImage: PngImage } = require('..');
const { buildPng, chunk, uint16, uint32, int32 } = require('./helpers/png-builder');
const { decodeInChild, PROPERTIES } = require('./helpers/decode-child');

const tIME = (year, month, day, hour, minute, second) =>
  chunk('tIME', Buffer.concat([uint16(year), Buffer.from([month, day, hour, minute, second])]));
const PLTE4 = chunk('PLTE', Buffer.from([0, 0, 0, 255, 0, 0, 0, 255, 0, 10, 20, 30]));
const gAMA = (value) => chunk('gAMA', uint32(value));
const TIME = { year: 2021, month: 3, day: 14, hour: 15, minute: 9, second: 60 };

// [name, file, expected properties (a subset), pattern for stderr or '' for none]
const CASES = [
  ['oFFs in pixels', buildPng({ chunksBeforeIdat: [chunk('oFFs', Buffer.concat([int32(-5, 7), Buffer.from([0])]))] }),
    { offsetX: -5, offsetY: 7 }, ''],
  ['oFFs in micrometres', buildPng({ chunksBeforeIdat: [chunk('oFFs', Buffer.concat([int32(-5, 7), Buffer.from([1])]))] }),
    { offsetX: 0, offsetY: 0 }, ''],
  ['no oFFs, pHYs or tIME', buildPng(),
    { offsetX: 0, offsetY: 0, pixelsPerMeterX: 0, pixelsPerMeterY: 0, time: undefined }, ''],
  ['pHYs per metre with different X and Y', buildPng({ chunksBeforeIdat: [chunk('pHYs', Buffer.concat([uint32(100, 200), Buffer.from([1])]))] }),
    { pixelsPerMeterX: 100, pixelsPerMeterY: 200 }, ''],
  ['pHYs of unit 0 (aspect ratio only)', buildPng({ chunksBeforeIdat: [chunk('pHYs', Buffer.concat([uint32(100, 200), Buffer.from([0])]))] }),
    { pixelsPerMeterX: 0, pixelsPerMeterY: 0 }, ''],
  ['tIME before the image data', buildPng({ chunksBeforeIdat: [tIME(2021, 3, 14, 15, 9, 60)] }), { time: TIME }, ''],
  ['tIME only after the image data', buildPng({ chunksAfterIdat: [tIME(2021, 3, 14, 15, 9, 60)] }), { time: undefined }, ''],
  ['tIME with month 13', buildPng({ chunksBeforeIdat: [tIME(2021, 13, 14, 15, 9, 0)] }),
    { time: undefined }, /^libpng warning: Ignoring invalid time value\n$/],
  ['bKGD of a palette image', buildPng({ colorType: 3, chunksBeforeIdat: [PLTE4, chunk('bKGD', Buffer.from([3]))] }),
    { colorType: 'palette', backgroundColor: { index: 3 }, palette: [
      { red: 0, green: 0, blue: 0 }, { red: 255, green: 0, blue: 0 },
      { red: 0, green: 255, blue: 0 }, { red: 10, green: 20, blue: 30 }] }, ''],
  ['bKGD of a grey image', buildPng({ colorType: 0, chunksBeforeIdat: [chunk('bKGD', uint16(200))] }),
    { backgroundColor: { gray: 200 }, palette: undefined }, ''],
  ['bKGD of a grey-alpha image', buildPng({ colorType: 4, chunksBeforeIdat: [chunk('bKGD', uint16(17))] }),
    { colorType: 'gray-scale-alpha', channels: 2, backgroundColor: { gray: 17 } }, ''],
  ['bKGD of an RGB image', buildPng({ colorType: 2, chunksBeforeIdat: [chunk('bKGD', uint16(1, 2, 3))] }),
    { colorType: 'rgb', channels: 3, backgroundColor: { red: 1, green: 2, blue: 3 } }, ''],
  ['bKGD of an RGBA image', buildPng({ colorType: 6, chunksBeforeIdat: [chunk('bKGD', uint16(4, 5, 6))] }),
    { colorType: 'rgba', channels: 4, backgroundColor: { red: 4, green: 5, blue: 6 } }, ''],
  ['bKGD of a 16-bit RGB image, unscaled', buildPng({ colorType: 2, bitDepth: 16, chunksBeforeIdat: [chunk('bKGD', uint16(65535, 0, 32768))] }),
    { bitDepth: 16, backgroundColor: { red: 65535, green: 0, blue: 32768 } }, ''],
  ['PLTE in an RGB image (a suggested palette)', buildPng({ colorType: 2, chunksBeforeIdat: [PLTE4] }),
    { colorType: 'rgb', palette: [
      { red: 0, green: 0, blue: 0 }, { red: 255, green: 0, blue: 0 },
      { red: 0, green: 255, blue: 0 }, { red: 10, green: 20, blue: 30 }] }, ''],
  ['sRGB without gAMA', buildPng({ chunksBeforeIdat: [chunk('sRGB', Buffer.from([0]))] }), { gamma: 0.45455 }, ''],
  ['gAMA 100000', buildPng({ chunksBeforeIdat: [gAMA(100000)] }), { gamma: 1 }, ''],
  ['gAMA 45455', buildPng({ chunksBeforeIdat: [gAMA(45455)] }), { gamma: 0.45455 }, ''],
  ['neither gAMA nor sRGB', buildPng(), { gamma: undefined, backgroundColor: undefined }, ''],
  ['a damaged ancillary chunk before the image data', buildPng({ chunksBeforeIdat: [chunk('gAMA', uint32(100000), { crc: 0 }), chunk('pHYs', Buffer.concat([uint32(9, 9), Buffer.from([1])]))] }),
    { gamma: undefined, pixelsPerMeterX: 9 }, /^libpng warning: gAMA: CRC error\n$/],
  ['a 1-bit grey image 10 pixels wide', buildPng({ width: 10, height: 3, bitDepth: 1 }),
    { width: 10, height: 3, bitDepth: 1, rowBytes: 2, channels: 1, colorType: 'gray-scale', interlaceType: 'none' }, ''],
  ['an 8-bit RGBA image 10 pixels wide', buildPng({ width: 10, colorType: 6 }), { rowBytes: 40 }, ''],
];

test('each property reports what its chunk records, and libpng warns on standard error', () => {
  const results = decodeInChild(CASES.map(([name, bytes]) => ({ name, bytes })));
  for (const [i, [name, , expected, stderr]] of CASES.entries()) {
    const result = results[i];
    assert.strictEqual(result.error, null, name);
    for (const [key, value] of Object.entries(expected)) assert.deepStrictEqual(result.properties[key], value, `${name}: ${key}`);
    assert.strictEqual(result.dataLength, result.properties.height * result.properties.rowBytes, name);
    if (stderr === '') assert.strictEqual(result.stderr, '', name);
    else assert.match(result.stderr, stderr, name);
  }
});

test('objects are built afresh on every read with their keys in order, and assignment changes nothing', () => {
  const image = new PngImage(buildPng({
    width: 2, height: 3, colorType: 3,
    chunksBeforeIdat: [tIME(1999, 12, 31, 23, 59, 58), PLTE4, chunk('bKGD', Buffer.from([1]))],
  }));
  assert.deepStrictEqual(Object.keys(image.time), ['year', 'month', 'day', 'hour', 'minute', 'second']);
  assert.deepStrictEqual(Object.keys(image.palette[0]), ['red', 'green', 'blue']);
  assert.deepStrictEqual(Object.keys(new PngImage(buildPng({ colorType: 2, chunksBeforeIdat: [chunk('bKGD', uint16(1, 2, 3))] })).backgroundColor),
    ['red', 'green', 'blue']);
  assert.notStrictEqual(image.time, image.time);
  assert.notStrictEqual(image.palette, image.palette);
  image.time.year = 1;
  image.palette[0].red = 7;
  image.backgroundColor.index = 2;
  assert.strictEqual(image.time.year, 1999);
  assert.strictEqual(image.palette[0].red, 0);
  assert.strictEqual(image.backgroundColor.index, 1);

  const before = PROPERTIES.map((name) => image[name]);
  for (const name of PROPERTIES) image[name] = 12345;
  (() => {
    for (const name of PROPERTIES) {
      try {
        image[name] = 'x';
      } catch (err) {
        assert.ok(err instanceof TypeError, name);
      }
    }
  })();
  assert.deepStrictEqual(PROPERTIES.map((name) => image[name]), before);
});

test('a property read through an object whose prototype is an image reports that image', () => {
  const image = new PngImage(buildPng({ width: 7, height: 5, bitDepth: 16, colorType: 4 }));
  const derived = Object.create(Object.create(image));
  assert.deepStrictEqual(PROPERTIES.map((name) => derived[name]), PROPERTIES.map((name) => image[name]));
  assert.strictEqual(derived.width, 7);
  assert.strictEqual(derived.rowBytes, 28);
  assert.strictEqual(Reflect.get(image, 'height', {}), 5);
});
