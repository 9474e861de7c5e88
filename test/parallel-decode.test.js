'use strict';
// Files written by the parallel encoder carry a strip index (stRP) that lets
// the module's engine inflate and unfilter strips on several threads. The
// result must be the serial decode's in every case: the same object as
// libpng's decode of the file (which the engine matches), whatever the
// chunk says. Files built here by hand make the chunk lie in each way it can.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const png = require('..');
const { chunk, rowBytes } = require('./helpers/png-builder');
const { makeImage } = require('./helpers/images');
const { readChunks } = require('./helpers/png-chunks');
const { stripIndexOf, indexData, buildIndexed, withoutChunk } = require('./helpers/strip-index');

const { __native_decode: decode, __native_decode_async: decodeAsync } = png;
const LIBPNG = 0;
const ENGINE = 1;

function outcome(input, options) {
  try {
    return decode(input, options);
  } catch (err) {
    return { message: err.message, code: err.code };
  }
}
const outcomeAsync = (input, options) =>
  new Promise((resolve) => {
    decodeAsync(input, options, (err, image) => resolve(err ? { message: err.message, code: err.code } : image));
  });

// The engine's decode against libpng's, in the given formats.
function sameAsLibpng(file, name, formats = [0]) {
  for (const format of formats) {
    const theirs = outcome(file, { format, engine: LIBPNG });
    assert.deepStrictEqual(outcome(file, { format, engine: ENGINE }), theirs, `${name}, format ${format}`);
  }
  return outcome(file, { engine: LIBPNG });
}

// The CPUs this process may run on, from its affinity list ("0-3,8").
function allowedCpus() {
  const list = /^Cpus_allowed_list:\s*(\S+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
  return list.split(',').flatMap((range) => {
    const [first, last = first] = range.split('-').map(Number);
    return Array.from({ length: last - first + 1 }, (_, i) => first + i);
  });
}

const readTypes = (file) => readChunks(file).map((c) => c.type);

const COLOR = { gray: 0, rgb: 2, palette: 3, 'gray-alpha': 4, rgba: 6 };

// Images from 1 MiB of filtered rows up (smaller ones decode serially),
// every kind of pixel, odd widths that leave padding bits.
const WRITTEN = [
  { width: 1201, height: 900, colorType: 'rgba', bitDepth: 8 },
  { width: 700, height: 411, colorType: 'rgb', bitDepth: 16 },
  { width: 8999, height: 1000, colorType: 'gray', bitDepth: 1 },
  { width: 2001, height: 1100, colorType: 'palette', bitDepth: 4 },
  { width: 801, height: 700, colorType: 'gray-alpha', bitDepth: 8 },
  { width: 1500, height: 301, colorType: 'rgb', bitDepth: 8, level: 1 },
  { width: 600, height: 300, colorType: 'rgba', bitDepth: 8 }, // indexed, under 1 MiB
];

function written({ width, height, colorType, bitDepth, level, ...rest }) {
  const bytes = rowBytes(width, bitDepth, COLOR[colorType]);
  const data = makeImage(bytes, height, 1, width);
  const image = { width, height, colorType, bitDepth, data };
  if (colorType === 'palette') image.palette = Array.from({ length: 16 }, (_, i) => [i * 16, 255 - i * 16, i * 7]);
  return { image, file: png.encode(image, { engine: 'fast', level, ...rest }) };
}

test('files the encoder writes decode to the serial decode\'s result, in every format, on both entries', async () => {
  for (const c of WRITTEN) {
    const name = JSON.stringify(c);
    const { image, file } = written(c);
    const index = stripIndexOf(file);
    assert.ok(index && index.length >= 2, `${name} is indexed`);
    const theirs = sameAsLibpng(file, name, [0, 1, 2]);
    // Padding bits cleared, as every decoder gives them.
    const { data } = png.decode(file);
    const unused = (c.width * c.bitDepth * { gray: 1, rgb: 3, palette: 1, 'gray-alpha': 2, rgba: 4 }[c.colorType]) % 8;
    if (unused === 0) assert.ok(data.equals(image.data), name);
    assert.ok(theirs.data.equals(data), name);
    assert.deepStrictEqual(await outcomeAsync(file, { engine: ENGINE }), theirs, `${name} async`);
    const target = Buffer.alloc(data.length + 3, 0xee);
    assert.ok(png.decodeInto(file, target).data.equals(data), `${name} into`);
    // The index is the file's own business: not among the chunks kept.
    assert.deepStrictEqual(png.decode(file).chunks, [], name);
  }
});

test('which files carry the index, its restart rows, and no stale index passed on', () => {
  const { image, file } = written({ width: 1201, height: 900, colorType: 'rgba', bitDepth: 8 });
  // No index where no row can start a strip on its own, for interlaced
  // files, or for one strip.
  for (const [name, options] of [
    ['Up filters only', { filter: 'up' }],
    ['Adam7', { interlace: true }],
  ]) {
    const other = png.encode(image, { engine: 'fast', ...options });
    assert.strictEqual(stripIndexOf(other), null, name);
    sameAsLibpng(other, name);
  }
  const small = written({ width: 300, height: 200, colorType: 'rgba', bitDepth: 8 }).file;
  assert.strictEqual(stripIndexOf(small), null, 'one strip');
  // Each strip's first row after the first is None or Sub.
  const stream = zlib.inflateSync(Buffer.concat(readChunks(file).filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const index = stripIndexOf(file);
  for (const strip of index.slice(1)) assert.ok(stream[strip.firstRow * (1201 * 4 + 1)] <= 1, `row ${strip.firstRow}`);
  // An edit that re-encodes passes nothing stale on: decode drops the
  // chunk, and optimize writes none.
  const again = png.encode(png.decode(file));
  assert.ok(readTypes(again).filter((t) => t === 'stRP').length <= 1);
  sameAsLibpng(again, 'encoded again');
  const optimized = png.optimize(file);
  assert.ok(!readTypes(optimized).includes('stRP'));
  sameAsLibpng(optimized, 'optimized');
});

// ---- Hand-made files: the index tells the truth, then lies ----

const WIDTH = 512;
const HEIGHT = 600;
const STRIDE = WIDTH * 4;
const PIXELS = makeImage(WIDTH, HEIGHT, 4, 3);
const CUTS = [150, 300, 450];

// Rows filtered with every filter in turn, None or Sub on each strip's first.
function filterRows(typeOf) {
  const out = Buffer.alloc(HEIGHT * (STRIDE + 1));
  for (let y = 0; y < HEIGHT; y++) {
    const type = typeOf(y);
    out[y * (STRIDE + 1)] = type;
    for (let x = 0; x < STRIDE; x++) {
      const v = PIXELS[y * STRIDE + x];
      const a = x >= 4 ? PIXELS[y * STRIDE + x - 4] : 0;
      const b = y > 0 ? PIXELS[(y - 1) * STRIDE + x] : 0;
      const c = x >= 4 && y > 0 ? PIXELS[(y - 1) * STRIDE + x - 4] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const prediction = [0, a, b, (a + b) >> 1, paeth][type];
      out[y * (STRIDE + 1) + 1 + x] = (v - prediction) & 0xff;
    }
  }
  return out;
}
const FILTERED = filterRows((y) => (CUTS.includes(y) ? y % 2 : y % 5));
const base = { width: WIDTH, height: HEIGHT, colorType: 6, filtered: FILTERED, cuts: CUTS };
const setIndex = (change) => (strips) => {
  const copy = strips.map((s) => ({ ...s }));
  change(copy);
  return indexData(copy);
};
const goodIndex = () => {
  let said;
  buildIndexed({ ...base, index: (strips) => (said = indexData(strips)) });
  return said;
};

const LIES = [
  ['an offset past the data', { index: setIndex((s) => (s[3].offset = 0x7fffffff)) }],
  ['an offset one byte into a strip', { index: setIndex((s) => (s[2].offset += 1)) }],
  ['an offset one byte before a strip', { index: setIndex((s) => (s[2].offset -= 1)) }],
  ['offsets out of order', { index: setIndex((s) => ([s[1].offset, s[2].offset] = [s[2].offset, s[1].offset])) }],
  ['a first offset that is not 2', { index: setIndex((s) => (s[0].offset = 3)) }],
  ['a count above the entries', { index: (strips) => indexData(strips, 5) }],
  ['a count below the entries', { index: (strips) => indexData(strips, 3) }],
  ['a count of one', { index: (strips) => indexData(strips.slice(0, 1), 1) }],
  ['overlapping row ranges', { index: setIndex((s) => { s[2].firstRow -= 1; s[2].rowCount += 1; }) }],
  ['rows short of the height', { index: setIndex((s) => (s[3].rowCount -= 1)) }],
  ['rows past the height', { index: setIndex((s) => (s[3].rowCount += 1)) }],
  ['rows moved from one strip to the next', { index: setIndex((s) => { s[1].rowCount += 10; s[2].firstRow += 10; s[2].rowCount -= 10; }) }],
  ['a strip that reaches back into the one before', {
    strip: (i, rows, options) => zlib.deflateRawSync(rows, i === 2 ? { ...options, dictionary: FILTERED.subarray(150 * (STRIDE + 1), 300 * (STRIDE + 1)) } : options),
  }],
  ['a strip whose first row reads the row above', { filtered: filterRows((y) => (y === 300 ? 4 : CUTS.includes(y) ? 1 : y % 5)) }],
  ['a final block inside the stream', {
    strip: (i, rows, options) => zlib.deflateRawSync(rows, i === 1 ? { ...options, finishFlush: zlib.constants.Z_FINISH } : options),
  }],
  ['strips joined without a sync flush', {
    strip: (i, rows, options) => zlib.deflateRawSync(rows, { ...options, finishFlush: i === 3 ? zlib.constants.Z_FINISH : zlib.constants.Z_NO_FLUSH }),
  }],
  ['a bad filter type in a strip', { filtered: (() => { const f = Buffer.from(FILTERED); f[400 * (STRIDE + 1)] = 5; return f; })() }],
  ['a damaged strip', { stream: (bytes) => { bytes[Math.floor(bytes.length * 0.6)] ^= 0x55; return bytes; } }],
  ['a bad Adler-32', { stream: (bytes) => { bytes[bytes.length - 1] ^= 1; return bytes; } }],
  ['data after the end of the stream', { stream: (bytes) => Buffer.concat([bytes, Buffer.from('extra bytes')]) }],
  ['the stream cut short', { stream: (bytes) => bytes.subarray(0, bytes.length - 300) }],
  ['a 16 KiB window', { stream: (bytes) => { bytes[0] = 0x68; bytes[1] = 31 - ((0x68 * 256) % 31); return bytes; } }],
  ['a preset dictionary', { stream: (bytes) => { bytes[1] = 0x20 + (31 - ((0x78 * 256 + 0x20) % 31)); return bytes; } }],
  ['a bad CRC on the index', { index: () => null, before: [chunk('stRP', goodIndex(), { crc: 12345 })] }],
  ['two indexes', { before: [chunk('stRP', goodIndex())] }],
  ['an index of another file', { before: [], index: () => indexData([{ offset: 2, firstRow: 0, rowCount: 300 }, { offset: 9000, firstRow: 300, rowCount: 300 }]) }],
];

test('a hand-made indexed file decodes as the serial decode, in IDATs of any size', () => {
  for (const idatSize of [8192, 1000, 77777]) {
    const file = buildIndexed({ ...base, idatSize });
    const theirs = sameAsLibpng(file, `idat ${idatSize}`, [0, 1]);
    assert.ok(theirs.data.equals(PIXELS));
    assert.ok(outcome(withoutChunk(file, 'stRP'), { engine: ENGINE }).data.equals(PIXELS));
  }
});

test('an index that lies: the serial decode decides, never another image', async () => {
  for (const [name, change] of LIES) {
    const file = buildIndexed({ ...base, ...change });
    const theirs = sameAsLibpng(file, name, [0, 1]);
    if (theirs.data) assert.ok(theirs.data.equals(PIXELS) || name.includes('filter type'), name);
    assert.deepStrictEqual(await outcomeAsync(file, { engine: ENGINE }), theirs, `${name} async`);
  }
});

test('an index in an interlaced file, or after the image data, is not used', () => {
  const { image } = written({ width: 1201, height: 900, colorType: 'rgba', bitDepth: 8 });
  const adam7 = png.encode(image, { engine: 'fast', interlace: true });
  const at = adam7.indexOf('IDAT') - 4;
  // A strip boundary inside the first pass.
  const lie = chunk('stRP', indexData([{ offset: 2, firstRow: 0, rowCount: 450 }, { offset: 4000, firstRow: 450, rowCount: 450 }]));
  sameAsLibpng(Buffer.concat([adam7.subarray(0, at), lie, adam7.subarray(at)]), 'adam7', [0, 1]);
  const late = buildIndexed({ ...base, index: () => null });
  const end = late.length - 12;
  sameAsLibpng(Buffer.concat([late.subarray(0, end), chunk('stRP', goodIndex()), late.subarray(end)]), 'late', [0]);
});

// The strip decode's threads and the overlapped decode's second thread come
// from one set of helpers that decodes running at once share: on 3 CPUs, 2
// beside the pool's threads, however many decodeAsync calls are queued. A
// child on 3 CPUs counts the process's threads while they run.
const HELPERS_CHILD = `
const fs = require('fs');
const png = require('.');
const { makeImage } = require('./test/helpers/images');
const { withoutChunk } = require('./test/helpers/strip-index');
// A thread whose join has returned may still be listed for a moment, on
// its way out: the kernel marks it exiting (PF_EXITING in its flags) before
// it wakes the joiner.
const alive = (tid) => {
  try {
    const stat = fs.readFileSync('/proc/self/task/' + tid + '/stat', 'utf8');
    return (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[6]) & 4) === 0;
  } catch (err) {
    return false;
  }
};
const count = () => fs.readdirSync('/proc/self/task').filter(alive).length;
const image = { width: 1500, height: 1000, colorType: 'rgba', bitDepth: 8, data: makeImage(1500, 1000, 4, 2) };
const strips = png.encode(image, { engine: 'fast' });
const plain = withoutChunk(strips, 'stRP');
const decodeAsync = (file) => new Promise((resolve, reject) =>
  png.__native_decode_async(file, { engine: 1 }, (err, out) => (err ? reject(err) : resolve(out.data))));
(async () => {
  // The pool starts all its threads with its first job.
  await Promise.all([strips, plain].map(decodeAsync));
  const before = count();
  let most = 0;
  let done = false;
  const sample = () => { most = Math.max(most, count()); if (!done) setImmediate(sample); };
  sample();
  const results = await Promise.all(Array.from({ length: 24 }, (_, i) => decodeAsync(i % 2 ? plain : strips)));
  done = true;
  const same = results.every((data) => data.equals(image.data));
  console.log(JSON.stringify({ before, most, same }));
})();
`;

test('decodes at once run no more helper threads than the set they share', { skip: !fs.existsSync('/proc/self/task') || allowedCpus().length < 3 }, () => {
  const cpus = allowedCpus().slice(0, 3).join(',');
  const result = spawnSync('taskset', ['-c', cpus, process.execPath, '-e', HELPERS_CHILD], { cwd: path.join(__dirname, '..'), encoding: 'utf8' });
  assert.strictEqual(result.stderr, '');
  const { before, most, same } = JSON.parse(result.stdout);
  assert.ok(same, 'every decode gives the image');
  assert.ok(most <= before + 2, `${most} threads with ${before} before`);
});
