'use strict';
// Files made to hurt a decoder: huge dimensions, decompression bombs, chunk
// lengths that lie; and images still alive when their worker thread ends.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { buildPng, chunk } = require('./helpers/png-builder');
const { decodeInChild } = require('./helpers/decode-child');
const { runChild } = require('./helpers/run-child');

const TOO_LARGE = 'PNG image too large: its pixels would exceed 1073741823 bytes.';
const DECODE_FAILED = 'Error decoding PNG buffer.';
const SCAL_BOMB = path.join(__dirname, 'fixtures', 'hostile', 'scal-length-1883455820.png');

// Sets the length field of the chunk of `type` (the first one) to `length`.
function withChunkLength(bytes, type, length) {
  const out = Buffer.from(bytes);
  const at = out.indexOf(type, 8, 'latin1') - 4;
  out.writeUInt32BE(length, at);
  return out;
}

// A child that runs `body` and prints its result with the peak resident memory.
function measured(body) {
  const child = runChild(`
    const png = require('./');
    const builder = require('./test/helpers/png-builder');
    const result = (() => { ${body} })();
    console.log(JSON.stringify({ result, maxRssMiB: process.resourceUsage().maxRSS / 1024 }));
  `);
  assert.strictEqual(child.status, 0, child.stderr);
  return { ...JSON.parse(child.stdout), stderr: child.stderr };
}

test('the 99-byte file whose sCAL claims 1,883,455,820 bytes fails without a large allocation', () => {
  const bytes = fs.readFileSync(SCAL_BOMB);
  assert.strictEqual(bytes.length, 99);
  assert.strictEqual(bytes.readUInt32BE(33), 1883455820);
  assert.strictEqual(bytes.toString('latin1', 37, 41), 'sCAL');
  const { result, maxRssMiB, stderr } = measured(`
    try { new png.__native_PngImage(require('fs').readFileSync(${JSON.stringify(SCAL_BOMB)})); return 'decoded'; }
    catch (err) { return err.message; }
  `);
  assert.strictEqual(result, DECODE_FAILED);
  assert.match(stderr, /^libpng warning: sCAL: .*\nlibpng warning: sCAL: out of memory\nlibpng error: .+\n$/);
  assert.ok(maxRssMiB < 300, `peak ${maxRssMiB} MiB`);
});

test('dimensions whose pixels exceed 0x3FFFFFFF bytes are refused before the block is allocated', () => {
  const { result, maxRssMiB, stderr } = measured(`
    const idat = require('zlib').deflateSync(Buffer.alloc(64));
    return [
      [1000000, 1000000, 8, 0],
      [1000000, 135, 16, 6],   // 8,000,000 bytes a row
      [1000000, 1000000, 1, 0],
      [33000, 33000, 8, 0],
    ].map(([width, height, bitDepth, colorType]) => {
      try { new png.__native_PngImage(builder.buildPng({ width, height, bitDepth, colorType, idat })); return 'decoded'; }
      catch (err) { return err.name + ': ' + err.message; }
    });
  `);
  assert.deepStrictEqual(result, Array(4).fill(`TypeError: ${TOO_LARGE}`));
  assert.strictEqual(stderr, '');
  assert.ok(maxRssMiB < 300, `peak ${maxRssMiB} MiB`);
});

test('a 1 MB file that inflates to 1,072,000,000 bytes of pixels decodes within the limit', () => {
  // 16-bit RGBA, 1,000,000 x 134: 8,000,000 bytes a row, just under the limit.
  const { result, maxRssMiB, stderr } = measured(`
    const width = 1000000, height = 134;
    const bytes = builder.buildPng({ width, height, bitDepth: 16, colorType: 6,
      idat: builder.deflateZeros(height * (width * 8 + 1)) });
    const image = new png.__native_PngImage(bytes);
    let nonZero = 0;
    for (let i = 0; i < image.data.length; i += 4093) nonZero += image.data[i] !== 0;
    return { fileBytes: bytes.length, dataLength: image.data.length, rowBytes: image.rowBytes, nonZero };
  `);
  assert.ok(result.fileBytes < 2e6, `file of ${result.fileBytes} bytes`);
  assert.deepStrictEqual({ ...result, fileBytes: 0 }, { fileBytes: 0, dataLength: 1072000000, rowBytes: 8000000, nonZero: 0 });
  assert.strictEqual(stderr, '');
  // The block itself, the compressed file and the runtime, nothing more.
  assert.ok(maxRssMiB < 1500, `peak ${maxRssMiB} MiB`);
});

test('chunk lengths that lie make the decode fail without reading past the end', () => {
  const good = buildPng({ width: 16, height: 16, chunksBeforeIdat: [chunk('tEXt', Buffer.from('Title\0lies'))],
    pixels: Buffer.alloc(256, 7) });
  const idatLength = good.readUInt32BE(good.indexOf('IDAT', 8, 'latin1') - 4);
  const cases = [
    ['a tEXt length beyond the end of the file', withChunkLength(good, 'tEXt', 100000)],
    ['a tEXt length of 2^31', withChunkLength(good, 'tEXt', 0x80000000)],
    ['an IDAT length beyond the end of the file', withChunkLength(good, 'IDAT', 100000)],
    ['an IDAT length one byte too long, IEND cut off', withChunkLength(good.subarray(0, good.length - 12), 'IDAT', idatLength + 1)],
    ['an IDAT length shorter than its data', withChunkLength(good, 'IDAT', idatLength - 3)],
    ['an IHDR length of 0xFFFFFFFF', withChunkLength(good, 'IHDR', 0xffffffff)],
  ];
  const results = decodeInChild(cases.map(([name, bytes]) => ({ name, bytes })));
  for (const { name, error, stderr } of results) {
    assert.deepStrictEqual(error, { name: 'TypeError', message: DECODE_FAILED }, name);
    assert.match(stderr, /libpng error: .+\n$/, name);
  }
});

test('images still referenced when their worker ends are released: exit, terminate, terminate mid-decode', () => {
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const source = \`
      const { parentPort, workerData } = require('worker_threads');
      const fs = require('fs');
      const png = require(process.cwd());
      const files = ['basn0g01.png', 'basi3p04.png', 'basn6a16.png', 'tbrn2c08.png']
        .map((name) => fs.readFileSync('test/fixtures/pngsuite/' + name));
      globalThis.kept = [];
      const count = workerData.mode === 'mid-decode' ? Infinity : 1000;
      for (let i = 0; i < count; i++) {
        kept.push(new png.__native_PngImage(files[i % files.length]));
        if (i === 100) parentPort.postMessage('started');
        if (kept.length > 5000) kept.length = 0;
      }
      parentPort.postMessage('decoded ' + kept.length);
      if (workerData.mode === 'terminate') setInterval(() => {}, 1000);
    \`;
    const modes = ['exit', 'terminate', 'mid-decode'];
    const seen = [];
    let ended = 0;
    for (const mode of modes) {
      const worker = new Worker(source, { eval: true, workerData: { mode } });
      worker.on('message', (message) => {
        if (message !== 'started') seen.push(mode + ': ' + message);
        if (mode === 'mid-decode' && message === 'started') worker.terminate();
        if (mode === 'terminate' && message.startsWith('decoded')) worker.terminate();
      });
      worker.on('error', (err) => { console.error(err); process.exitCode = 4; });
      worker.on('exit', () => {
        if (++ended === modes.length) console.log(seen.sort().join(', '));
      });
    }
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout.trim(), 'exit: decoded 1000, terminate: decoded 1000');
});
