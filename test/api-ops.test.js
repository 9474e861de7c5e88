'use strict';
// crop, canvas, extend, fill and copy on every kind of pixel layout, checked
// against a per-pixel reference that works on unpacked samples.
const test = require('node:test');
const assert = require('node:assert');
const { crop, canvas, extend, fill, copy } = require('..');

// Formats with rows that do and do not end on a byte boundary.
const FORMATS = [
  { colorType: 'rgba', bitDepth: 8 },
  { colorType: 'rgb', bitDepth: 16 },
  { colorType: 'gray-alpha', bitDepth: 8 },
  { colorType: 'gray', bitDepth: 1 },
  { colorType: 'gray', bitDepth: 2 },
  { colorType: 'palette', bitDepth: 4 },
  { colorType: 'gray', bitDepth: 16 },
];
const CHANNELS = { gray: 1, rgb: 3, palette: 1, 'gray-alpha': 2, rgba: 4 };

// Samples as arrays of numbers per pixel, and the packed rows decode gives.
function samples(width, height, { colorType, bitDepth }, seed) {
  const channels = CHANNELS[colorType];
  const max = colorType === 'palette' ? 11 : 2 ** bitDepth - 1;
  let state = seed;
  return Array.from({ length: width * height }, () => Array.from({ length: channels }, () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return (state >>> 8) % (max + 1);
  }));
}

function toImage(pixels, width, height, format) {
  const channels = CHANNELS[format.colorType];
  const rowBytes = Math.ceil((width * channels * format.bitDepth) / 8);
  const data = Buffer.alloc(rowBytes * height);
  pixels.forEach((pixel, i) => {
    const x = i % width;
    const y = Math.floor(i / width);
    pixel.forEach((value, c) => {
      const bit = (x * channels + c) * format.bitDepth;
      if (format.bitDepth === 16) data.writeUInt16BE(value, y * rowBytes + bit / 8);
      else data[y * rowBytes + (bit >> 3)] |= value << (8 - format.bitDepth - (bit & 7));
    });
  });
  const palette = format.colorType === 'palette' ? Array.from({ length: 12 }, (_, i) => [i, i * 2, i * 3]) : null;
  return { width, height, ...format, channels, rowBytes, data, palette, gamma: 0.45455, text: [], warnings: [] };
}

function image(width, height, format, seed = 7) {
  const pixels = samples(width, height, format, seed);
  return { pixels, image: toImage(pixels, width, height, format) };
}

test('crop, canvas, extend, fill and copy match a per-pixel reference in every layout', () => {
  for (const format of FORMATS) {
    const label = `${format.colorType} ${format.bitDepth}`;
    const { pixels, image: source } = image(13, 9, format);
    const at = (x, y) => pixels[y * 13 + x];
    const paint = format.colorType === 'palette' ? [3] : samples(1, 1, format, 99)[0];

    // crop
    const cropped = crop(source, { x: 3, y: 2, width: 7, height: 5 });
    const expectCrop = [];
    for (let y = 0; y < 5; y++) for (let x = 0; x < 7; x++) expectCrop.push(at(3 + x, 2 + y));
    assert.deepStrictEqual(cropped.data, toImage(expectCrop, 7, 5, format).data, `crop ${label}`);
    assert.strictEqual(cropped.width, 7);
    assert.strictEqual(cropped.rowBytes, toImage(expectCrop, 7, 5, format).rowBytes);
    assert.deepStrictEqual(cropped.palette, source.palette, 'chunks carried over');
    assert.strictEqual(cropped.gamma, 0.45455);

    // canvas, with the image partly off the top-left edge
    const framed = canvas(source, { width: 10, height: 12, x: -2, y: 4, background: paint });
    const expectCanvas = [];
    for (let y = 0; y < 12; y++) {
      for (let x = 0; x < 10; x++) {
        const sx = x + 2;
        const sy = y - 4;
        expectCanvas.push(sx < 13 && sy >= 0 && sy < 9 ? at(sx, sy) : paint);
      }
    }
    assert.deepStrictEqual(framed.data, toImage(expectCanvas, 10, 12, format).data, `canvas ${label}`);

    // extend: a border on every side, default background (all zeros)
    const bordered = extend(source, { top: 1, right: 2, bottom: 3, left: 4 });
    const zero = new Array(CHANNELS[format.colorType]).fill(0);
    const expectExtend = [];
    for (let y = 0; y < 13; y++) {
      for (let x = 0; x < 19; x++) {
        const inside = x >= 4 && x < 17 && y >= 1 && y < 10;
        expectExtend.push(inside ? at(x - 4, y - 1) : zero);
      }
    }
    assert.deepStrictEqual(bordered.data, toImage(expectExtend, 19, 13, format).data, `extend ${label}`);

    // fill, in place
    const filled = image(13, 9, format).image;
    assert.strictEqual(fill(filled, { x: 5, y: 1, width: 6, height: 7, color: paint }), filled);
    const expectFill = pixels.map((p, i) => {
      const x = i % 13;
      const y = Math.floor(i / 13);
      return x >= 5 && x < 11 && y >= 1 && y < 8 ? paint : p;
    });
    assert.deepStrictEqual(filled.data, toImage(expectFill, 13, 9, format).data, `fill ${label}`);

    // copy between two images, in place on the target
    const target = image(11, 10, format, 3);
    copy(source, target.image, { x: 1, y: 2, width: 6, height: 4, targetX: 5, targetY: 6 });
    const expectCopy = target.pixels.map((p, i) => {
      const x = i % 11;
      const y = Math.floor(i / 11);
      return x >= 5 && y >= 6 ? at(x - 5 + 1, y - 6 + 2) : p;
    });
    assert.deepStrictEqual(target.image.data, toImage(expectCopy, 11, 10, format).data, `copy ${label}`);
  }
});

test('colours are accepted as arrays, numbers and #rrggbb[aa] strings where they fit', () => {
  const rgba = image(2, 1, { colorType: 'rgba', bitDepth: 8 }).image;
  fill(rgba, { color: '#102030' });
  assert.deepStrictEqual([...rgba.data], [16, 32, 48, 255, 16, 32, 48, 255]);
  fill(rgba, { color: [1, 2, 3] });
  assert.deepStrictEqual([...rgba.data.subarray(0, 4)], [1, 2, 3, 255]);
  const rgb16 = image(1, 1, { colorType: 'rgb', bitDepth: 16 }).image;
  fill(rgb16, { color: '#ff0080' });
  assert.deepStrictEqual([...rgb16.data], [255, 255, 0, 0, 128, 128]);
  const gray = image(3, 1, { colorType: 'gray', bitDepth: 2 }).image;
  fill(gray, { color: 2 });
  assert.deepStrictEqual([...gray.data], [0b10101000]);

  const refused = [
    [rgba, '#12345', 'ERR_INVALID_ARG_VALUE'],
    [rgba, [1, 2], 'ERR_INVALID_ARG_VALUE'],
    [rgba, [1, 2, 3, 256], 'ERR_OUT_OF_RANGE'],
    [rgba, 5, 'ERR_INVALID_ARG_TYPE'],
    [rgba, { r: 1 }, 'ERR_INVALID_ARG_TYPE'],
    [gray, 4, 'ERR_OUT_OF_RANGE'],
    [gray, '#ffffff', 'ERR_INVALID_ARG_VALUE'],
    [rgb16, '#ff008040', 'ERR_INVALID_ARG_VALUE'],
    [image(1, 1, { colorType: 'palette', bitDepth: 4 }).image, 12, 'ERR_OUT_OF_RANGE'],
  ];
  for (const [target, color, code] of refused) {
    const before = Buffer.from(target.data);
    assert.throws(() => fill(target, { color }), { code }, `${target.colorType} ${JSON.stringify(color)}`);
    assert.deepStrictEqual(target.data, before, 'nothing written');
  }
});

test('rectangles outside the image and mismatched images are refused before anything is written', () => {
  const { image: source } = image(8, 6, { colorType: 'rgb', bitDepth: 8 });
  const { image: other } = image(8, 6, { colorType: 'rgba', bitDepth: 8 });
  const before = Buffer.from(source.data);
  const cases = [
    [() => crop(source, { x: 1, width: 8 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => crop(source, { y: 7 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => crop(source, { x: -1 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => crop(source, { x: 1.5 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => crop(source, { x: '1' }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => crop(source, { width: 0 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => crop(source), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => crop({ ...source, data: source.data.subarray(1) }, {}), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => crop({ ...source, colorType: 'cmyk' }, {}), TypeError, 'ERR_INVALID_ARG_VALUE'],
    [() => crop({ ...source, bitDepth: 4 }, {}), TypeError, 'ERR_INVALID_ARG_VALUE'],
    [() => canvas(source, { width: 0, height: 5 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => canvas(source, { width: 5 }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => extend(source, { top: -1 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => extend(source, { left: 999999, right: 1 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => fill(source, { x: 2, width: 7, color: [0, 0, 0] }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => fill(source, {}), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => copy(source, other, {}), TypeError, 'ERR_INVALID_ARG_VALUE'],
    [() => copy(source, source, { x: 1, targetX: 2 }), RangeError, 'ERR_OUT_OF_RANGE'],
  ];
  for (const [call, type, code] of cases) {
    assert.throws(call, (err) => err instanceof type && err.code === code, call.toString());
  }
  assert.deepStrictEqual(source.data, before);
});

test('canvas places an image entirely off the canvas as background only, and copy within one image overlaps safely', () => {
  const { image: source, pixels } = image(4, 4, { colorType: 'gray', bitDepth: 8 });
  const away = canvas(source, { width: 3, height: 3, x: 10, y: -10, background: 9 });
  assert.deepStrictEqual([...away.data], new Array(9).fill(9));
  copy(source, source, { x: 0, y: 0, width: 3, height: 3, targetX: 1, targetY: 1 });
  for (let y = 1; y < 4; y++) {
    for (let x = 1; x < 4; x++) assert.strictEqual(source.data[y * 4 + x], pixels[(y - 1) * 4 + x - 1][0]);
  }
});
