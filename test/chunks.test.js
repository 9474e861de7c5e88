'use strict';
// Nothing lost: every ancillary chunk of a file comes through decode and
// encode again, on the same side of PLTE and of the image data, with both
// engines; the fields of the chunks decode reads; the budget for kept chunks;
// the checks on hand-set values.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const png = require('..');
const { buildPng, chunk, uint16, uint32, int32 } = require('./helpers/png-builder');
const { readChunks } = require('./helpers/png-chunks');
const { valid, read } = require('./helpers/suite');

const ENGINES = ['fast', 'libpng'];
const SRGB_PROFILE = fs.readFileSync(path.join(__dirname, 'fixtures', 'profiles', 'srgb-iec61966-2.1.icc'));

// The ancillary chunks of a file with the side each stands on, as strings:
// `where type hex`. PLTE marks its own place.
function ancillary(file) {
  let where = 'beforePLTE';
  const out = [];
  for (const { type, data } of readChunks(file)) {
    if (type === 'PLTE') where = 'beforeIDAT';
    if (type === 'IDAT') where = 'afterIDAT';
    if (!['IHDR', 'IDAT', 'IEND', 'PLTE'].includes(type)) out.push(`${where} ${type} ${data.toString('hex')}`);
  }
  return out;
}

// The same, with text and iCCP by their content (a field written from its
// value is compressed afresh) and in no particular order.
function content(file) {
  return readChunks(file)
    .filter(({ type }) => !['IHDR', 'IDAT', 'IEND'].includes(type))
    .map(({ type, data }) => {
      if (type === 'iCCP' || type === 'zTXt') {
        const nul = data.indexOf(0);
        return `${type} ${data.subarray(0, nul)} ${zlib.inflateSync(data.subarray(nul + 2)).toString('hex')}`;
      }
      return type === 'iTXt' ? type : `${type} ${data.toString('hex')}`;
    })
    .sort();
}

const described = ({ warnings, interlaced, ...rest }) => rest;
// The image's values without what it remembers of its file (which hangs on
// the chunks array): as a caller who built the same image by hand.
const byHand = (image) => ({ ...image, chunks: [...image.chunks] });

test('every valid PngSuite file: encode(decode(x)) writes every ancillary chunk again, byte for byte and in place, with both engines', () => {
  for (const name of valid) {
    const file = read(name);
    const image = png.decode(file);
    for (const engine of ENGINES) {
      const again = png.encode(image, { engine, interlace: image.interlaced });
      assert.deepStrictEqual(ancillary(again), ancillary(file), `${name} ${engine}`);
      // Without the decoded file's record,
      // every field is written from its value: the same chunks and content.
      const plain = png.encode(byHand(image), { engine, interlace: image.interlaced });
      assert.deepStrictEqual(content(plain), content(file), `${name} ${engine}, from the values`);
      assert.deepStrictEqual(described(png.decode(plain)), described(image), `${name} ${engine}, from the values`);
    }
  }
});

const PLTE2 = chunk('PLTE', Buffer.from([255, 0, 0, 0, 0, 255]));
const iccp = (profile) => chunk('iCCP', Buffer.concat([Buffer.from('sRGB\0\0', 'latin1'), zlib.deflateSync(profile)]));
const text = (keyword, value) => chunk('tEXt', Buffer.from(`${keyword}\0${value}`, 'latin1'));

// One small file per kind of chunk or value that real files carry. `check`
// looks at the decoded image (the same from both engines).
const CLASSES = [
  ['text, tIME and eXIf after the image data', {
    colorType: 2,
    chunksAfterIdat: [text('Software', 'www.inkscape.org'), chunk('zTXt', Buffer.concat([Buffer.from('Comment\0\0'), zlib.deflateSync('late')])),
      chunk('tIME', Buffer.from([7, 234, 12, 25, 13, 0, 0])), chunk('eXIf', Buffer.from('MM\0*\0\0\0\x08', 'latin1'))],
  }, (image) => {
    assert.deepStrictEqual(image.text.map((t) => [t.keyword, t.text]), [['Software', 'www.inkscape.org'], ['Comment', 'late']]);
    assert.deepStrictEqual(image.time, new Date(Date.UTC(2026, 11, 25, 13, 0, 0)));
    assert.deepStrictEqual(image.exif, Buffer.from('MM\0*\0\0\0\x08', 'latin1'));
  }],
  ['cHRM, sBIT, sPLT, hIST, sCAL, pCAL and sTER', {
    colorType: 3,
    chunksBeforeIdat: [
      chunk('cHRM', uint32(31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)),
      chunk('sBIT', Buffer.from([5, 6, 5])),
      PLTE2,
      chunk('hIST', uint16(3, 1)),
      chunk('sPLT', Buffer.concat([Buffer.from('web\0\x08', 'latin1'), Buffer.from([1, 2, 3, 255]), uint16(7)])),
      chunk('sCAL', Buffer.from('\x011.5\x000.25', 'latin1')),
      chunk('pCAL', Buffer.concat([Buffer.from('height\0', 'latin1'), int32(0, 255), Buffer.from([0, 2]), Buffer.from('m\x000\x0010.5', 'latin1')])),
      chunk('sTER', Buffer.from([0])),
    ],
  }, (image) => {
    assert.deepStrictEqual(image.chromaticities, { red: [0.64, 0.33], green: [0.3, 0.6], blue: [0.15, 0.06], whitePoint: [0.3127, 0.329] });
    assert.deepStrictEqual(image.significantBits, [5, 6, 5]);
    assert.deepStrictEqual(image.histogram, [3, 1]);
    assert.deepStrictEqual(image.suggestedPalettes, [{ name: 'web', sampleDepth: 8, entries: [[1, 2, 3, 255, 7]] }]);
    assert.deepStrictEqual(image.physicalScale, { unit: 'meter', x: 1.5, y: 0.25 });
    assert.deepStrictEqual(image.pixelCalibration, { purpose: 'height', x0: 0, x1: 255, equation: 'linear', unit: 'm', parameters: [0, 10.5] });
    assert.strictEqual(image.stereo, 'cross-fuse');
    assert.deepStrictEqual(image.chunks, []);
  }],
  ['private chunks, safe and unsafe to copy, on each side of PLTE and after the image data', {
    colorType: 3,
    chunksBeforeIdat: [chunk('prVt', Buffer.from('a')), chunk('prVT', Buffer.from('b')), PLTE2, chunk('prVt', Buffer.from('c')), chunk('vpAg', Buffer.alloc(9))],
    chunksAfterIdat: [chunk('prVT', Buffer.from('d'))],
  }, (image) => {
    assert.deepStrictEqual(image.chunks.map((c) => [c.type, c.data.toString(), c.position]), [
      ['prVt', 'a', 'beforePLTE'], ['prVT', 'b', 'beforePLTE'], ['prVt', 'c', 'beforeIDAT'],
      ['vpAg', '\0'.repeat(9), 'beforeIDAT'], ['prVT', 'd', 'afterIDAT'],
    ]);
  }],
  ['an ICC profile that libpng recognises as sRGB', { colorType: 2, chunksBeforeIdat: [iccp(SRGB_PROFILE)] }, (image) => {
    assert.strictEqual(image.srgb, null);
    assert.ok(image.iccProfile.data.equals(SRGB_PROFILE));
  }],
  ['iCCP and sRGB both', { colorType: 2, chunksBeforeIdat: [iccp(SRGB_PROFILE), chunk('sRGB', Buffer.from([0]))] }, null],
  ['a gAMA of 0.45454 after sRGB', { colorType: 2, chunksBeforeIdat: [chunk('sRGB', Buffer.from([0])), chunk('gAMA', uint32(45454))] }, (image) => {
    assert.deepStrictEqual([image.gamma, image.srgb], [0.45454, 'perceptual']);
    assert.throws(() => png.encode(byHand(image)), { code: 'ERR_INVALID_ARG_VALUE' });
  }],
  ['a 1-bit grey tRNS of 255', { bitDepth: 1, chunksBeforeIdat: [chunk('tRNS', uint16(255))] }, (image) => {
    assert.strictEqual(image.transparency, 255);
    assert.throws(() => png.encode(byHand(image)), { code: 'ERR_OUT_OF_RANGE' });
  }],
  ['palette indices past the end of PLTE', { colorType: 3, width: 2, chunksBeforeIdat: [PLTE2], pixels: Buffer.from([1, 7]) }, (image) => {
    assert.deepStrictEqual([...image.data], [1, 7]);
    assert.throws(() => png.encode(byHand(image)), { code: 'ERR_OUT_OF_RANGE' });
  }],
  ['an RGB tRNS before PLTE', { colorType: 2, chunksBeforeIdat: [chunk('tRNS', uint16(0, 0, 0)), PLTE2] }, (image, file) => {
    // Applied to no format by libpng, so reported by none.
    assert.strictEqual(image.transparency, null);
    assert.deepStrictEqual(image.warnings, ['PLTE: tRNS must be after']);
    for (const engine of ENGINES) assert.deepStrictEqual([...png.decode(file, { engine, format: 'rgba8' }).data], [0, 0, 0, 255]);
  }],
  ['text libpng reads but would not write: a NUL in the text, a keyword with a leading space', {
    chunksBeforeIdat: [text('Title', 'two\0parts'), text(' Spaced', 'x')],
  }, (image) => {
    assert.deepStrictEqual(image.text.map((t) => [t.keyword, t.text]), [['Title', 'two\0parts'], [' Spaced', 'x']]);
    assert.throws(() => png.encode(byHand(image)), { code: 'ERR_INVALID_ARG_VALUE' });
  }],
];

test('one file per kind of chunk real files carry: both engines decode the same, and encode writes every chunk back where it stood', () => {
  for (const [name, options, check] of CLASSES) {
    const file = buildPng(options);
    const [fast, libpng] = ENGINES.map((engine) => png.decode(file, { engine }));
    assert.deepStrictEqual(fast, libpng, name);
    assert.deepStrictEqual(png.readHeader(file), { ...fast, data: null }, name);
    if (check) check(fast, file);
    for (const engine of ENGINES) {
      const again = png.encode(fast, { engine });
      assert.deepStrictEqual(ancillary(again), ancillary(file), `${name}: ${engine}`);
      assert.deepStrictEqual(described(png.decode(again)), described(fast), `${name}: ${engine}`);
    }
  }
});

test('the quick test for recorded values knows every field the addon reads from a chunk', () => {
  const { FIELD_OF, fromAddon } = require('../lib/chunks');
  // Which fields come from chunks the addon reads, as the addon marks them.
  const files = [...valid.map(read), ...CLASSES.map(([, options]) => buildPng(options)), buildPng({
    colorType: 2,
    chunksBeforeIdat: [chunk('bKGD', uint16(1, 2, 3)), chunk('pHYs', Buffer.concat([uint32(1, 1), Buffer.from([1])])),
      chunk('oFFs', Buffer.concat([int32(-1, 1), Buffer.from([0])])), chunk('cICP', Buffer.from([1, 13, 0, 1])),
      chunk('mDCV', Buffer.concat([uint16(35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450), uint32(10000000, 1)])),
      chunk('cLLI', uint32(10000000, 2000000))],
  })];
  const given = (value) => value !== null && !(Array.isArray(value) && value.length === 0);
  const examples = new Map();
  for (const file of files) {
    const image = png.decode(file);
    for (const { type, read: fromChunk } of png.__native_decode(file).chunks) {
      const name = FIELD_OF[type];
      if (fromChunk && name && !examples.has(name) && given(image[name])) examples.set(name, image[name]);
    }
  }
  assert.strictEqual(examples.size, 13, [...examples.keys()].join());
  const blank = png.decode(buildPng({}));
  assert.strictEqual(fromAddon(blank), false);
  for (const [name, value] of examples) assert.strictEqual(fromAddon({ ...blank, [name]: value }), true, name);
});

test('kept chunks count against the text budget: past 1,000 chunks or 16 MiB, each is skipped with a warning that names it', () => {
  const many = buildPng({
    chunksBeforeIdat: Array.from({ length: 600 }, (_, i) => text(`k${i}`, 'x')),
    chunksAfterIdat: Array.from({ length: 401 }, () => chunk('prVt', Buffer.from('y'))),
  });
  const big = Buffer.alloc(6 << 20, 7);
  const large = buildPng({ chunksBeforeIdat: [chunk('biGa', big), chunk('biGb', big)], chunksAfterIdat: [chunk('biGc', big)] });
  for (const engine of ENGINES) {
    const counted = png.decode(many, { engine });
    assert.strictEqual(counted.text.length + counted.chunks.length, 1000, engine);
    assert.deepStrictEqual(counted.warnings, ["prVt: chunk over the decoder's budget for kept chunks, skipped"], engine);
    const sized = png.decode(large, { engine });
    assert.deepStrictEqual(sized.chunks.map((c) => c.type), ['biGa', 'biGb'], engine);
    assert.deepStrictEqual(sized.warnings, ["biGc: chunk over the decoder's budget for kept chunks, skipped"], engine);
  }
});

test('suggested palettes past the budget of parsed entries stay chunks, written back in place; a changed entry is written from the value', () => {
  const { MAX_PALETTE_ENTRIES } = require('../lib/chunks');
  const sPLT = (name, entries) => chunk('sPLT', Buffer.concat([Buffer.from(`${name}\0\x08`, 'latin1'), Buffer.alloc(entries * 6, 1)]));
  const file = buildPng({
    colorType: 2,
    chunksBeforeIdat: [sPLT('a', MAX_PALETTE_ENTRIES - 1), sPLT('b', 2), sPLT('c', 1), chunk('prVt', Buffer.from('x'))],
  });
  for (const engine of ENGINES) {
    const image = png.decode(file, { engine });
    assert.deepStrictEqual(image.suggestedPalettes.map((p) => [p.name, p.entries.length]), [['a', MAX_PALETTE_ENTRIES - 1], ['c', 1]], engine);
    assert.deepStrictEqual(image.chunks.map((c) => c.type), ['sPLT', 'prVt'], engine);
    assert.deepStrictEqual(image.warnings, [`sPLT: 1 suggested palette past the budget of ${MAX_PALETTE_ENTRIES} parsed entries, kept as bytes in chunks`], engine);
    assert.deepStrictEqual(ancillary(png.encode(image)), ancillary(file), engine);
    image.suggestedPalettes[1].entries[0][4] = 9;
    const changed = png.decode(png.encode(image));
    assert.deepStrictEqual(changed.suggestedPalettes[1].entries, [[1, 1, 1, 1, 9]], engine);
  }
});

test('hand-set chunk values are checked; a chunk of the animation or a critical one is refused in image.chunks', () => {
  const base = { width: 1, height: 1, data: Buffer.from([1, 2, 3]) };
  const refusals = [
    [{ significantBits: [8, 8] }, 'ERR_INVALID_ARG_TYPE'],
    [{ significantBits: [8, 9, 8] }, 'ERR_OUT_OF_RANGE'],
    [{ histogram: [1] }, 'ERR_INVALID_ARG_VALUE'],
    [{ chromaticities: { red: [0.64, 0.33], green: [0.3, 0.6], blue: [0.15, -1], whitePoint: [0.3127, 0.329] } }, 'ERR_OUT_OF_RANGE'],
    [{ physicalScale: { unit: 'meter', x: 0, y: 1 } }, 'ERR_OUT_OF_RANGE'],
    [{ pixelCalibration: { purpose: 'p', x0: 0, x1: 1, equation: 'hyperbolic', unit: '', parameters: [1, 2] } }, 'ERR_INVALID_ARG_TYPE'],
    [{ stereo: 'parallel' }, 'ERR_INVALID_ARG_VALUE'],
    [{ suggestedPalettes: [{ name: 'a', sampleDepth: 8, entries: [] }, { name: 'a', sampleDepth: 8, entries: [] }] }, 'ERR_INVALID_ARG_VALUE'],
    [{ chunks: [{ type: 'fcTL', data: Buffer.alloc(26), position: 'beforeIDAT' }] }, 'ERR_INVALID_ARG_VALUE'],
    [{ chunks: [{ type: 'PRVT', data: Buffer.alloc(1), position: 'beforeIDAT' }] }, 'ERR_INVALID_ARG_VALUE'],
    [{ chunks: [{ type: 'prVt', data: Buffer.alloc(1), position: 'afterIEND' }] }, 'ERR_INVALID_ARG_VALUE'],
  ];
  for (const [fields, code] of refusals) {
    assert.throws(() => png.encode({ ...base, ...fields }), { code }, JSON.stringify(fields));
  }
  // What a hand-set value writes reads back the same.
  const set = {
    ...base,
    chromaticities: { red: [0.64, 0.33], green: [0.3, 0.6], blue: [0.15, 0.06], whitePoint: [0.3127, 0.329] },
    significantBits: [5, 6, 5],
    suggestedPalettes: [{ name: 'deep', sampleDepth: 16, entries: [[1, 2, 3, 65535, 9]] }],
    physicalScale: { unit: 'radian', x: 0.001, y: 2e-7 },
    pixelCalibration: { purpose: 'temperature', x0: -5, x1: 5, equation: 'hyperbolic', unit: 'K', parameters: [1.5, -2, 3e10, 4] },
    stereo: 'diverging-fuse',
    chunks: [{ type: 'prVt', data: Buffer.from('z'), position: 'afterIDAT' }],
  };
  for (const engine of ENGINES) {
    const image = png.decode(png.encode(set, { engine }));
    for (const key of ['chromaticities', 'significantBits', 'suggestedPalettes', 'physicalScale', 'pixelCalibration', 'stereo', 'chunks']) {
      assert.deepStrictEqual(image[key], set[key], `${engine} ${key}`);
    }
  }
});

test('encodeAnimation writes the chunks of every side as encode does, those after the image data after the last frame', () => {
  const red = Buffer.from([255, 0, 0, 255]);
  const chunks = [
    { type: 'prVt', data: Buffer.from('a'), position: 'beforePLTE' },
    { type: 'prVt', data: Buffer.from('b'), position: 'afterIDAT' },
  ];
  const file = png.encodeAnimation({ width: 1, height: 1, frames: [{ data: red }, { data: red }], chunks, stereo: 'cross-fuse' });
  const types = readChunks(file).map((c) => c.type);
  assert.deepStrictEqual(types.slice(-3), ['fdAT', 'prVt', 'IEND']);
  const still = png.decode(file);
  assert.deepStrictEqual([still.chunks, still.stereo, still.animation.frames], [chunks, 'cross-fuse', 2]);
});
