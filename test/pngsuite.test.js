'use strict';
// PngSuite: every file name encodes its format (e.g. basi3p04: interlaced,
// colour type 3, bit depth 4); the x* files are damaged on purpose.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { __native_PngImage: PngImage } = require('..');
const { decodeInChild } = require('./helpers/decode-child');

const dir = path.join(__dirname, 'fixtures', 'pngsuite');
const files = fs.readdirSync(dir).filter((name) => name.endsWith('.png')).sort();
const read = (name) => fs.readFileSync(path.join(dir, name));
// exif2c08 has a four-letter group and no interlace letter.
const NAME = /^[a-z0-9]{3}([a-z])([0-6])[a-z]([0-9]{2})\.png$/;
const COLOR_TYPES = { 0: 'gray-scale', 2: 'rgb', 3: 'palette', 4: 'gray-scale-alpha', 6: 'rgba' };
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

// Why each damaged file fails: its signature, or what libpng finds, in its
// own words on standard error.
const BAD_IHDR = 'libpng error: Invalid IHDR data';
const BAD_TYPE = 'libpng warning: Invalid color type in IHDR';
const BAD_DEPTH = 'libpng warning: Invalid bit depth in IHDR';
const BAD_PAIR = 'libpng warning: Invalid color type/bit depth combination in IHDR';
const DAMAGED = {
  'xs1n0g01.png': ['Invalid PNG buffer.'], // signature byte 1 changed
  'xs2n0g01.png': ['Invalid PNG buffer.'], // signature byte 2 changed
  'xs4n0g01.png': ['Invalid PNG buffer.'], // signature byte 4 changed
  'xs7n0g01.png': ['Invalid PNG buffer.'], // signature byte 7 changed
  'xcrn0g04.png': ['Invalid PNG buffer.'], // LF turned into CR LF
  'xlfn0g04.png': ['Invalid PNG buffer.'], // CR LF turned into LF
  'xc1n0g08.png': ['Error decoding PNG buffer.', BAD_TYPE, BAD_IHDR], // colour type 1
  'xc9n2c08.png': ['Error decoding PNG buffer.', BAD_TYPE, BAD_IHDR], // colour type 9
  'xd0n2c08.png': ['Error decoding PNG buffer.', BAD_DEPTH, BAD_PAIR, BAD_IHDR], // bit depth 0
  'xd3n2c08.png': ['Error decoding PNG buffer.', BAD_DEPTH, BAD_PAIR, BAD_IHDR], // bit depth 3
  'xd9n2c08.png': ['Error decoding PNG buffer.', BAD_DEPTH, BAD_IHDR], // bit depth 99
  'xdtn0g01.png': ['Error decoding PNG buffer.', 'libpng error: IEND: out of place'], // no IDAT
  'xhdn0g08.png': ['Error decoding PNG buffer.', 'libpng error: IHDR: CRC error'], // IHDR CRC wrong
  'xcsn0g01.png': ['Error decoding PNG buffer.', 'libpng error: IDAT: CRC error'], // IDAT CRC wrong
};

test('every valid file decodes in the format its name encodes', () => {
  const valid = files.filter((name) => !name.startsWith('x'));
  assert.ok(valid.length > 150);
  for (const name of valid) {
    const [, interlace, colorType, bitDepth] = NAME.exec(name);
    const image = new PngImage(read(name));
    assert.strictEqual(image.colorType, COLOR_TYPES[colorType], name);
    assert.strictEqual(image.bitDepth, Number(bitDepth), name);
    assert.strictEqual(image.channels, CHANNELS[colorType], name);
    assert.strictEqual(image.interlaceType, interlace === 'i' ? 'adam7' : 'none', name);
    assert.strictEqual(image.rowBytes, Math.ceil((image.width * image.bitDepth * image.channels) / 8), name);
    assert.strictEqual(image.data.length, image.height * image.rowBytes, name);
  }
});

test('every interlaced file yields the same data as its non-interlaced twin', () => {
  const interlaced = files.filter((name) => /^(basi|s\d\di)/.test(name));
  assert.ok(interlaced.length >= 30);
  for (const name of interlaced) {
    const twin = name.replace(/^(bas|s\d\d)i/, '$1n');
    assert.ok(files.includes(twin), `${name} has a twin`);
    assert.ok(new PngImage(read(name)).data.equals(new PngImage(read(twin)).data), name);
  }
});

test('every damaged file is refused with the message of its fault', () => {
  assert.deepStrictEqual(files.filter((name) => name.startsWith('x')), Object.keys(DAMAGED).sort());
  const flipped = Array.from({ length: 8 }, (_, i) => {
    const bytes = read('basn0g01.png');
    bytes[i] ^= 0x20;
    return { name: `signature byte ${i}`, bytes, expected: ['Invalid PNG buffer.'] };
  });
  const cases = [...Object.entries(DAMAGED).map(([name, expected]) => ({ name, bytes: read(name), expected })), ...flipped];
  const results = decodeInChild(cases);
  cases.forEach(({ name, expected: [message, ...lines] }, i) => {
    assert.deepStrictEqual(results[i].error, { name: 'TypeError', message }, name);
    assert.strictEqual(results[i].stderr, lines.map((line) => `${line}\n`).join(''), name);
  });
});
