'use strict';
// options.engine of __native_encode_image and its async twin: 1 writes the
// image data with the parallel engine (own filters, libdeflate, strips on
// several threads or pool jobs), 0 (the default) with libpng. The engine
// must give libpng's filter choice on every row, a file that decodes to the
// same pixels everywhere, and the same chunks before the image data.
const test = require('node:test');
const assert = require('node:assert');
const zlib = require('zlib');
const { PNG } = require('pngjs');
const png = require('..');
const { readChunks } = require('./helpers/png-chunks');
const { makeImage } = require('./helpers/images');
const { stripIndexOf, withoutChunk } = require('./helpers/strip-index');
const { runChild, workerTeardownRounds } = require('./helpers/run-child');
const { DEPTHS, rowBytesOf, encodeImageAsync, makeRows, paletteOf, idatOf } = require('./helpers/encode-rows');

const encodeImage = png.__native_encode_image;
const PngImage = png.__native_PngImage;
// The chunks before the image data, the strip index aside.
const headOf = (file) => {
  const rest = withoutChunk(file, 'stRP');
  return rest.subarray(0, rest.indexOf(Buffer.from('IDAT')) - 4);
};

// The same filtered rows as libpng's: the same filter type on each row (of
// each Adam7 pass, each packed as libpng packs it), but for the first rows
// of the strips of an indexed file, None or Sub.
function assertLibpngRows(fastFile, libpngFile, rowSize, name) {
  const ours = zlib.inflateSync(idatOf(fastFile));
  const theirs = zlib.inflateSync(idatOf(libpngFile));
  for (const strip of (stripIndexOf(fastFile) || []).slice(1)) {
    const at = strip.firstRow * rowSize;
    assert.ok(ours[at] <= 1, name);
    ours.set(theirs.subarray(at, at + rowSize), at);
  }
  assert.ok(ours.equals(theirs), name);
}

// Every format, odd widths, padded strides; sizes from 1 x 1 to many strips
// (the engine cuts strips of 256 KiB of filtered rows, never inside a row).
const CASES = [];
for (const colorType of [0, 2, 3, 4, 6]) {
  for (const bitDepth of DEPTHS[colorType]) {
    for (const [width, height, padding, level] of [[1, 1, 0, 6], [13, 7, 0, 1], [37, 5, 3, 9], [301, 40, 1, 0]]) {
      CASES.push({ width, height, bitDepth, colorType, padding, level });
    }
  }
}
// Several strips each, with a strip boundary falling after a row that does
// not fill the strip's 256 KiB exactly.
CASES.push({ width: 1001, height: 300, bitDepth: 8, colorType: 6, padding: 0, level: 6 });
CASES.push({ width: 777, height: 211, bitDepth: 16, colorType: 2, padding: 5, level: -1 });
CASES.push({ width: 4099, height: 200, bitDepth: 1, colorType: 0, padding: 0, level: 1, filter: 0xf8 });
CASES.push({ width: 2000, height: 300, bitDepth: 8, colorType: 3, padding: 0, level: 6, transparency: true });

function optionsOf(c) {
  const entries = c.colorType === 3 ? Math.min(1 << c.bitDepth, 200) : 0;
  const stride = rowBytesOf(c.width, c.bitDepth, c.colorType) + c.padding;
  const options = { width: c.width, height: c.height, bitDepth: c.bitDepth, colorType: c.colorType, stride, level: c.level };
  if (entries) options.palette = paletteOf(entries);
  if (c.transparency) options.transparency = Buffer.from([0, 64, 128, 255]);
  if (c.filter !== undefined) options.filter = c.filter;
  if (c.interlace) options.interlace = true;
  return { options, entries, stride };
}

test('engine 1: libpng decodes every format pixel-exact, with libpng\'s filter on every row', () => {
  for (const c of [...CASES, ...CASES.filter((_, i) => i % 2 === 1).map((k) => ({ ...k, interlace: true }))]) {
    const { options, entries, stride } = optionsOf(c);
    const { data, expected } = makeRows({ ...c, stride, entries });
    const name = JSON.stringify(c);
    const libpngFile = encodeImage(data, options);
    const fastFile = encodeImage(data, { ...options, engine: 1 });
    const image = new PngImage(fastFile);
    assert.strictEqual(image.interlaceType, c.interlace ? 'adam7' : 'none', name);
    assert.strictEqual(image.bitDepth, c.bitDepth, name);
    assert.ok(image.data.equals(expected), name);
    const filtered = zlib.inflateSync(idatOf(fastFile)).length;
    assert.strictEqual(stripIndexOf(fastFile) !== null, !c.interlace && filtered > 256 * 1024, name);
    assertLibpngRows(fastFile, libpngFile, rowBytesOf(c.width, c.bitDepth, c.colorType) + 1, name);
    // Every chunk before the image data is libpng's, byte for byte.
    assert.ok(headOf(fastFile).equals(headOf(libpngFile)), name);
    assert.deepStrictEqual(readChunks(fastFile).map((ch) => ch.type).filter((t) => t !== 'IDAT' && t !== 'stRP'),
      readChunks(libpngFile).map((ch) => ch.type).filter((t) => t !== 'IDAT'), name);
    // IDAT chunks are cut as libpng cuts them: 8192 bytes of data each.
    const idats = readChunks(fastFile).filter((ch) => ch.type === 'IDAT');
    assert.ok(idats.slice(0, -1).every((ch) => ch.data.length === 8192), name);
  }
});

test('engine 1: pngjs decodes to the same pixels as from libpng\'s file', () => {
  const cases = CASES.filter((k) => k.colorType !== 0 || k.bitDepth >= 8);
  for (const c of [...cases, ...cases.map((k) => ({ ...k, interlace: true }))]) {
    const { options, entries, stride } = optionsOf(c);
    const { data } = makeRows({ ...c, stride, entries });
    const name = JSON.stringify(c);
    const theirs = PNG.sync.read(encodeImage(data, options), { skipRescale: true });
    const ours = PNG.sync.read(encodeImage(data, { ...options, engine: 1 }), { skipRescale: true });
    assert.strictEqual(ours.width, c.width, name);
    assert.ok(Buffer.from(ours.data.buffer, ours.data.byteOffset, ours.data.byteLength)
      .equals(Buffer.from(theirs.data.buffer, theirs.data.byteOffset, theirs.data.byteLength)), name);
  }
});

test('engine 0 writes what no engine option writes: libpng\'s bytes', () => {
  for (const c of CASES) {
    for (const interlace of [false, true]) {
      const { options, entries, stride } = optionsOf({ ...c, interlace });
      const { data } = makeRows({ ...c, stride, entries });
      assert.ok(encodeImage(data, { ...options, engine: 0 }).equals(encodeImage(data, options)), JSON.stringify(c));
    }
  }
});

test('engine 1: premultiplied BGRA, filter masks and chunks as with libpng', () => {
  const width = 300;
  const height = 250;
  const bgra = makeImage(width, height, 4, 9);
  for (const [extra, data] of [
    [{ premultipliedBgra: true }, bgra],
    [{ filter: 0x10 | 0x80 }, bgra],
    [{ filter: 0x08 }, bgra],
    [{ filter: 0x40 }, bgra],
    [{ gamma: 45455, srgb: 0, density: { x: 2835, y: 2835, unit: 1 }, time: { year: 2020, month: 2, day: 3, hour: 4, minute: 5, second: 6 },
      text: [{ type: 1, keyword: 'Comment', text: 'z'.repeat(500) }, { type: 2, keyword: 'Title', text: 'é', language: 'fr' }] }, bgra],
  ]) {
    const options = { width, height, colorType: 6, bitDepth: 8, ...extra };
    const name = JSON.stringify(extra).slice(0, 80);
    const libpngFile = encodeImage(data, options);
    const fastFile = encodeImage(data, { ...options, engine: 1 });
    assert.ok(headOf(fastFile).equals(headOf(libpngFile)), name);
    assertLibpngRows(fastFile, libpngFile, width * 4 + 1, name);
    assert.ok(new PngImage(fastFile).data.equals(new PngImage(libpngFile).data), name);
  }
});

// A photograph's kind of rows (smooth, a little noise): strips that zlib's
// run or literal coders write shorter than libdeflate, beside strips of
// exact repeats that libdeflate keeps, in one image.
function photoRows(width, height, channels, bytes) {
  const data = Buffer.alloc(width * height * channels * bytes);
  let seed = 7;
  for (let y = 0; y < height; y++) {
    for (let i = 0; i < width * channels * bytes; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const band = Math.floor(y / 150) % 2;
      data[(y * width * channels * bytes) + i] = band ? (i % 997) * 31 : (i >> 4) + (y >> 2) + ((seed >>> 16) % 7);
    }
  }
  return data;
}

test('engine 1: photograph-like strips decode pixel-exact at every level that chooses a coder', async () => {
  for (const [colorType, channels, bitDepth] of [[2, 3, 8], [6, 4, 8], [2, 3, 16]]) {
    const width = 1200;
    const height = 450;
    const data = photoRows(width, height, channels, bitDepth / 8);
    for (const level of [-1, 3, 4, 9]) {
      const options = { width, height, colorType, bitDepth, level };
      const name = `colour type ${colorType}, depth ${bitDepth}, level ${level}`;
      const libpngFile = encodeImage(data, options);
      const fastFile = encodeImage(data, { ...options, engine: 1 });
      assertLibpngRows(fastFile, libpngFile, width * channels * (bitDepth / 8) + 1, name);
      const pixels = new PngImage(libpngFile).data;
      assert.ok(new PngImage(fastFile).data.equals(pixels), name);
      // The own engine, strip by strip on threads where the index allows.
      assert.ok(png.decode(fastFile).data.equals(pixels), name);
      assert.ok((await encodeImageAsync(data, { ...options, engine: 1 })).equals(fastFile), name);
    }
  }
});

test('engine 1 async: the same bytes as sync, many jobs at once, each callback once', async () => {
  const jobs = [];
  for (const c of CASES.filter((_, i) => i % 3 === 0).map((k, i) => ({ ...k, interlace: i % 2 === 1 }))) {
    const { options, entries, stride } = optionsOf(c);
    const { data } = makeRows({ ...c, stride, entries });
    const sync = encodeImage(data, { ...options, engine: 1 });
    jobs.push(encodeImageAsync(data, { ...options, engine: 1 }).then((file) => {
      assert.ok(file.equals(sync), JSON.stringify(c));
    }));
  }
  await Promise.all(jobs);
});

test('engine 1: refusals name the option and come before any work', () => {
  const data = Buffer.alloc(4 * 4 * 4);
  const base = { width: 4, height: 4 };
  const cases = [
    [{ engine: 2 }, 'ERR_INVALID_ARG_VALUE', /^options\.engine /],
    [{ engine: -1 }, 'ERR_INVALID_ARG_VALUE', /^options\.engine /],
    [{ engine: '1' }, 'ERR_INVALID_ARG_TYPE', /^options\.engine must be a number/],
    [{ engine: 0.5 }, 'ERR_OUT_OF_RANGE', /^options\.engine must be an integer/],
    [{ engine: 1, strategy: 1 }, 'ERR_INVALID_ARG_VALUE', /^options\.strategy .*engine 1/],
    [{ engine: 1, level: 10 }, 'ERR_OUT_OF_RANGE', /^options\.level /],
  ];
  for (const [extra, code, message] of cases) {
    const check = (err) => err.code === code && message.test(err.message);
    assert.throws(() => encodeImage(data, { ...base, ...extra }), check, JSON.stringify(extra));
    assert.throws(() => png.__native_encode_image_async(data, { ...base, ...extra }, () => assert.fail('called')), check);
  }
});

test('engine 1: a worker terminated with strip jobs queued or running exits cleanly', () => {
  const source = `
    const { parentPort } = require('worker_threads');
    const png = require(process.cwd());
    const data = Buffer.alloc(700 * 700 * 4, 7);
    for (let i = 0; i < data.length; i += 97) data[i] = i & 255;
    const options = { width: 700, height: 700, level: 9, engine: 1 };
    for (let i = 0; i < 8; i++) png.__native_encode_image_async(data, options, () => parentPort.postMessage('called'));
    parentPort.postMessage('queued');
  `;
  const child = runChild(workerTeardownRounds({
    rounds: 8,
    perRound: 2,
    workerSource: source,
    mainJob: `(j, done) => png.__native_encode_image_async(Buffer.alloc(300 * 300 * 3, j), { width: 300, height: 300, colorType: 2, engine: 1 }, (err, out) => {
      if (err || !Buffer.isBuffer(out)) process.exit(4);
      done();
    })`,
  }));
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.signal, null);
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, 'ok\n');
});
