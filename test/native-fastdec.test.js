'use strict';
// options.engine of __native_decode and __native_decode_async: 0 (libpng,
// the default) and 1 (the module's own engine) give deepStrictEqual results
// and the same errors, on every PngSuite file in every format, on damaged
// files, and on the thread pool.
//
// Listed difference: the engine gives libpng's words for every failure and
// every warning that decides something, but prints no warnings about the
// contents of chunks it only skips (sBIT, hIST, pCAL, sCAL, sPLT, eXIf;
// libpng parses them), so `warnings` is left out of the comparison of
// mutated files. Everything else, the failure messages included, must match.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const png = require('..');
const { buildPng, chunk, crc32, uint32 } = require('./helpers/png-builder');
const { runChild } = require('./helpers/run-child');

const { __native_decode: decode, __native_decode_async: decodeAsync } = png;
const dir = path.join(__dirname, 'fixtures', 'pngsuite');
const files = fs.readdirSync(dir).filter((name) => name.endsWith('.png')).sort();
const read = (name) => fs.readFileSync(path.join(dir, name));
const LIBPNG = 0;
const ENGINE = 1;
const FORMATS = [0, 1, 2];

// The result, or the error as { message, code }.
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

test('every PngSuite file, every format, header only or not: both engines give the same object', () => {
  assert.ok(files.length > 170);
  for (const name of files) {
    const bytes = read(name);
    for (const format of FORMATS) {
      for (const headerOnly of [false, true]) {
        const theirs = outcome(bytes, { format, headerOnly, engine: LIBPNG });
        assert.deepStrictEqual(outcome(bytes, { format, headerOnly, engine: ENGINE }), theirs, `${name} ${format} ${headerOnly}`);
      }
    }
  }
  // The default is libpng.
  assert.deepStrictEqual(outcome(read('basn0g01.png'), {}), outcome(read('basn0g01.png'), { engine: LIBPNG }));
});

// Damaged and unusual files built here, one per fault.
const rgb = (height = 4, extra = {}) => buildPng({ width: 4, height, colorType: 2, pixels: Buffer.alloc(4 * 3 * height, 7), ...extra });
const deflate = (rows) => zlib.deflateSync(rows);
const filtered = (rows, filter) => Buffer.concat(Array.from({ length: rows }, () => Buffer.from([filter, ...Buffer.alloc(12, 3)])));
function withByte(file, at, value) {
  const copy = Buffer.from(file);
  copy[at] = value;
  return copy;
}
const CASES = {
  'no signature': Buffer.from('not a png at all'),
  'cut in IDAT': rgb().subarray(0, 50),
  'no IEND': rgb().subarray(0, rgb().length - 12),
  'bad IHDR CRC': withByte(rgb(), 29, rgb()[29] ^ 1),
  'bad ancillary CRC': rgb(4, { chunksBeforeIdat: [chunk('gAMA', uint32(45455), { crc: 1 })] }),
  'filter type 5': buildPng({ width: 4, height: 2, colorType: 2, idat: deflate(filtered(2, 5)) }),
  'stream a row short': buildPng({ width: 4, height: 3, colorType: 2, idat: deflate(filtered(2, 0)) }),
  'stream a row long': buildPng({ width: 4, height: 1, colorType: 2, idat: deflate(filtered(2, 1)) }),
  'bad Adler-32': (() => {
    const stream = deflate(filtered(4, 2));
    stream[stream.length - 1] ^= 0xff;
    return buildPng({ width: 4, height: 4, colorType: 2, idat: [stream.subarray(0, 9), stream.subarray(9)] });
  })(),
  'unknown critical chunk': rgb(4, { chunksBeforeIdat: [chunk('CRIT', Buffer.from([1]))] }),
  'width over the limit': buildPng({ width: 1000001, height: 1, idat: deflate(Buffer.alloc(1000002)) }),
  'pixels over 0x3FFFFFFF bytes': buildPng({ width: 1000000, height: 1000, colorType: 6, idat: deflate(Buffer.alloc(10)) }),
  'palette without PLTE': buildPng({ width: 1, height: 1, colorType: 3, idat: deflate(Buffer.alloc(2)) }),
  'text, transparency and colour space': rgb(4, {
    chunksBeforeIdat: [
      chunk('tEXt', Buffer.from('Title\0A picture')),
      chunk('zTXt', Buffer.concat([Buffer.from('Comment\0\0'), zlib.deflateSync(Buffer.from('packed'))])),
      chunk('iTXt', Buffer.from('Author\0\0\0en\0Autor\0\xc3\xa9', 'latin1')),
      chunk('tEXt', Buffer.from('\0no keyword')),
      chunk('tRNS', Buffer.from([0, 7, 0, 7, 0, 7])),
      chunk('gAMA', uint32(100000)),
      chunk('sRGB', Buffer.from([1])),
      chunk('pHYs', Buffer.concat([uint32(2835, 2835), Buffer.from([1])])),
      chunk('tIME', Buffer.from([7, 230, 12, 31, 23, 59, 60])),
    ],
  }),
};

test('damaged and unusual files: the same object or the same error from both engines', async () => {
  for (const [name, file] of Object.entries(CASES)) {
    for (const format of FORMATS) {
      const theirs = outcome(file, { format, engine: LIBPNG });
      assert.deepStrictEqual(outcome(file, { format, engine: ENGINE }), theirs, `${name} ${format}`);
      assert.deepStrictEqual(await outcomeAsync(file, { format, engine: ENGINE }), theirs, `${name} ${format} async`);
    }
  }
  assert.strictEqual(outcome(CASES['width over the limit'], { engine: ENGINE }).code, 'ERR_PNG_TOO_LARGE');
  assert.strictEqual(outcome(CASES['no signature'], { engine: ENGINE }).code, 'ERR_PNG_SIGNATURE');
  assert.strictEqual(outcome(CASES['filter type 5'], { engine: ENGINE }).code, 'ERR_PNG_CORRUPT');
});

// Each chunk's CRC made right again, so that the damage reaches the chunk
// parsers and the image data.
function repairCrcs(file) {
  for (let at = 8; at + 12 <= file.length;) {
    const length = file.readUInt32BE(at);
    if (length > file.length - at - 12) break;
    uint32(crc32(file.subarray(at + 4, at + 8 + length))).copy(file, at + 8 + length);
    at += length + 12;
  }
}

test('mutated PngSuite files: the same object or the same error (warnings aside)', () => {
  let seed = 11;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return (seed >>> 8) % n;
  };
  for (let round = 0; round < 3000; round++) {
    const file = Buffer.from(read(files[random(files.length)]));
    for (let i = 0; i <= random(3); i++) file[8 + random(file.length - 8)] ^= 1 << random(8);
    if (round % 2 === 1) repairCrcs(file);
    const format = FORMATS[round % 3];
    const theirs = outcome(file, { format, engine: LIBPNG });
    const mine = outcome(file, { format, engine: ENGINE });
    delete mine.warnings;
    delete theirs.warnings;
    assert.deepStrictEqual(mine, theirs, `round ${round}`);
  }
});

test('options.engine: 0, 1 or undefined; anything else is refused before decoding', () => {
  const file = read('basn0g01.png');
  for (const engine of [2, -1, 0.5, '1', true, null, NaN]) {
    assert.throws(() => decode(file, { engine }), { code: 'ERR_INVALID_ARG_TYPE', message: /options\.engine/ });
    assert.throws(() => decodeAsync(file, { engine }, () => assert.fail('called')), { code: 'ERR_INVALID_ARG_TYPE' });
  }
  const throwing = { get engine() { throw new Error('getter'); } };
  assert.throws(() => decode(file, throwing), /getter/);
});

test('the engine on the thread pool: many jobs at once, each its own result', async () => {
  const jobs = [];
  for (const name of files) {
    for (const format of FORMATS) jobs.push([name, format, outcomeAsync(read(name), { format, engine: ENGINE })]);
  }
  for (const [name, format, job] of jobs) {
    assert.deepStrictEqual(await job, outcome(read(name), { format, engine: LIBPNG }), `${name} ${format}`);
  }
});

test('the engine in the main thread and in workers at once, workers ending mid-job', () => {
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const png = require('./');
    const pixels = Buffer.alloc(256 * 256 * 4);
    for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 2654435761) >>> 27;
    const file = png.__native_encode(pixels, 256, 256, true, 1, 0);
    const source = \`
      const { parentPort, workerData } = require('worker_threads');
      const png = require(process.cwd());
      for (let i = 0; i < 16; i++) {
        png.__native_decode_async(workerData, { format: i % 3, engine: 1 }, (err, image) => {
          if (err || image.data.length === 0) process.exit(9);
          parentPort.postMessage('called');
        });
      }
    \`;
    let left = 8;
    for (let i = 0; i < 8; i++) {
      const worker = new Worker(source, { eval: true, workerData: file });
      if (i % 2 === 0) worker.once('message', () => worker.terminate());
      worker.on('error', (err) => { console.error(err); process.exit(5); });
      worker.on('exit', () => { if (--left === 0) console.log('ok'); });
    }
    for (let i = 0; i < 16; i++) {
      png.__native_decode_async(file, { engine: 1 }, (err, image) => { if (err || image.width !== 256) process.exit(7); });
    }
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.signal, null);
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, 'ok\n');
});
