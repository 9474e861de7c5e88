'use strict';
// Whole-module hardening: every success and failure path run many times (the
// sanitizer run's LeakSanitizer then reports any byte the module loses), a
// long loop whose memory must stay flat, the mutation run, and all the
// operations at once in the main thread and 8 workers.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const png = require('..');
const { runChild } = require('./helpers/run-child');
const { stepsInChild } = require('./helpers/stderr-child');

const fixture = (name) => fs.readFileSync(path.join(__dirname, 'fixtures', 'pngsuite', name));
const gc = (() => {
  require('v8').setFlagsFromString('--expose-gc');
  return require('vm').runInNewContext('gc');
})();

// Runs fn and returns its exception, or fails when it throws none.
function thrown(fn) {
  try {
    fn();
  } catch (err) {
    return err;
  }
  assert.fail('expected an exception');
}

function everyPathOnce() {
  const good = fixture('basn6a08.png');
  const image = new png.__native_PngImage(good);
  assert.strictEqual(image.data.length, image.height * image.rowBytes);
  assert.ok(image.palette === undefined && image.time === undefined);
  new png.__native_PngImage(fixture('basi3p08.png')).palette; // interlaced, palette
  // Failures before, inside and after the header, and inside the image data.
  assert.strictEqual(thrown(() => new png.__native_PngImage(Buffer.from('not a png at all'))).message,
    'Invalid PNG buffer.');
  for (const bad of [good.subarray(0, 8), good.subarray(0, 60), good.subarray(0, good.length - 300),
    fixture('xcsn0g01.png'), fixture('xd9n2c08.png')]) {
    assert.strictEqual(thrown(() => new png.__native_PngImage(bad)).message, 'Error decoding PNG buffer.');
  }
  // A getter on an object that is no decoded image.
  const getter = Object.getOwnPropertyDescriptor(image, 'width');
  if (getter && getter.get) assert.ok(thrown(() => getter.get.call({})) instanceof TypeError);

  const pixels = Buffer.alloc(16 * 16 * 4, 7);
  assert.ok(png.__native_isPng(png.__native_encode(pixels, 16, 16, true, 6, 1)));
  assert.strictEqual(thrown(() => png.__native_encode(pixels, 16, 16, true, 10, 0)).message, 'Error encoding PNG.');
  assert.ok(thrown(() => png.__native_encode(pixels, 17, 16, true, 6, 0)) instanceof TypeError);

  const canvas = png.__native_resize(pixels, 16, 16, 20, 20, 2, 2, 0, 0, 16, 16, [1, 2, 3, 4], 8);
  png.__native_fill(canvas, 20, 20, 1, 1, 5, 5, [9, 9, 9, 9], 8);
  png.__native_copy(canvas, pixels, 20, 20, 16, 16, 0, 0, 4, 4, 0, 0);
  for (const call of [
    () => png.__native_fill(pixels, 15, 16, 0, 0, 1, 1, [1, 2, 3, 4], 8),
    () => png.__native_fill(pixels, 16, 16, 0, 0, 1, 1, [1, 2, 3], 8),
    () => png.__native_fill(pixels, 16, 16, 10, 10, 10, 10, [1, 2, 3, 4], 8),
    () => png.__native_resize(pixels, 16, 16, 2, 2, 0, 0, 0, 0, 1, 1, [1], 8),
    () => png.__native_resize(pixels, 16, 16, 40000, 40000, 0, 0, 0, 0, 1, 1, [1, 2, 3, 4], 8),
    () => png.__native_copy(pixels, canvas, 16, 16, 20, 20, 10, 10, 10, 10, 0, 0),
  ]) {
    assert.ok(thrown(call) instanceof Error);
  }
}

test('every path, run many times, loses nothing, and libpng says the same each time', () => {
  // In a child process, which sees what libpng writes to standard error.
  const results = stepsInChild(`
    const fs = require('fs');
    const fixture = (name) => fs.readFileSync('test/fixtures/pngsuite/' + name);
    ${thrown}
    ${everyPathOnce}
    const pixels = Buffer.alloc(32 * 32 * 3, 1);
    steps = [
      ...Array.from({ length: 200 }, () => everyPathOnce),
      async () => {
        const results = await Promise.all(Array.from({ length: 200 }, (_, i) => new Promise((resolve) =>
          png.__native_encode_async(pixels, 32, 32, false, i % 2 ? 6 : 10, 0, resolve))));
        results.forEach((result, i) => assert.ok(i % 2 ? Buffer.isBuffer(result) : result instanceof Error));
      },
    ];
  `);
  for (const { error } of results) assert.strictEqual(error, null, error && error.message);
  const pool = results.pop();
  // One pass: the five refusals of libpng's reader (one with a warning
  // first) and the refused level, every pass alike.
  const pass = [
    'libpng error: read past the end of the PNG buffer',
    'libpng error: read past the end of the PNG buffer',
    'libpng error: read past the end of the PNG buffer',
    'libpng error: IDAT: CRC error',
    'libpng warning: Invalid bit depth in IHDR',
    'libpng error: Invalid IHDR data',
    'libpng error: bad parameters to zlib',
  ];
  assert.deepStrictEqual(results[0].stderr.trimEnd().split('\n'), pass);
  for (const { stderr } of results) assert.strictEqual(stderr, results[0].stderr);
  // The pool's threads write at once, so their lines may run together.
  const line = 'libpng error: bad parameters to zlib';
  assert.strictEqual(pool.stderr.split(line).length - 1, 100, pool.stderr);
  assert.strictEqual(pool.stderr.split(line).join('').replace(/\n/g, ''), '', pool.stderr);
});

test('memory stays flat over 20,000 decodes and encodes', async () => {
  const file = fixture('basn2c08.png');
  // Collections every 1,000 rounds keep the allocator's high-water mark
  // from depending on when the collector chooses to run. Node.js 16 frees
  // adopted Buffer memory from the event loop, so the loop turns as well.
  const turn = () => new Promise((resolve) => setImmediate(resolve));
  const batch = async (count) => {
    for (let i = 0; i < count; i++) {
      const image = new png.__native_PngImage(file);
      png.__native_encode(image.data, image.width, image.height, false, 1, 0);
      if (i % 1000 === 999) {
        gc();
        await turn();
      }
    }
    gc();
    const { rss, external, arrayBuffers } = process.memoryUsage();
    return { rss, external: external + arrayBuffers };
  };
  const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MiB`;
  const warm = await batch(4000);
  const middle = await batch(10000);
  const end = await batch(10000);
  // Every Buffer counts its block as external memory, so once all are
  // collected it is back where it was: an image or Buffer kept alive per
  // call would keep its 3 KB of pixels there.
  assert.ok(Math.abs(end.external - warm.external) < 2 ** 20,
    `external memory went from ${mib(warm.external)} to ${mib(end.external)}`);
  // RSS keeps the allocator's high-water mark, reached while warming up,
  // so only its growth over the last 10,000 rounds is bounded: a native
  // leak of 2 KB a round, less than the pixels, would add 20 MiB there.
  // Under the sanitizers freed memory sits in ASan's quarantine instead, and
  // LeakSanitizer does this check exactly at exit.
  if (process.env.PNGMILL_BUILD !== 'asan') {
    const growth = end.rss - middle.rss;
    assert.ok(growth < 12 * 2 ** 20, `RSS grew by ${mib(growth)} over the last 10,000 rounds`);
  }
});

test('mutated PngSuite files decode or are refused, never worse', () => {
  const child = runChild('', {
    args: [path.join(__dirname, 'hardening', 'mutate.js'), '--count', process.env.PNGMILL_MUTATIONS || '6000'],
    timeout: 600000,
  });
  const unexpected = child.stderr.split('\n').filter((l) => l && !/^libpng (warning|error): /.test(l));
  assert.deepStrictEqual(unexpected, []);
  assert.strictEqual(child.status, 0, child.stdout);
  assert.match(child.stdout, /^mutated files tried: \d+/);
});

test('the main thread and 8 workers use every operation at once', () => {
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const source = \`
      const { parentPort } = require('worker_threads');
      const assert = require('assert');
      const png = require(process.cwd());
      const file = require('fs').readFileSync('test/fixtures/pngsuite/basn6a08.png');
      let pending = 0;
      for (let i = 0; i < 50; i++) {
        const image = new png.__native_PngImage(file);
        const again = png.__native_encode(image.data, image.width, image.height, true, 6, 0);
        assert.deepStrictEqual(new png.__native_PngImage(again).data, image.data);
        const canvas = png.__native_resize(image.data, 32, 32, 40, 40, 4, 4, 0, 0, 32, 32, [0, 0, 0, 0], 8);
        png.__native_fill(canvas, 40, 40, 0, 0, 4, 4, [1, 2, 3, 4], 8);
        png.__native_copy(canvas, image.data, 40, 40, 32, 32, 4, 4, 8, 8, 0, 0);
        pending++;
        png.__native_encode_async(image.data, 32, 32, true, 9, 0, (out) => {
          assert.ok(Buffer.isBuffer(out));
          if (--pending === 0) parentPort.postMessage('done');
        });
      }
    \`;
    let done = 0;
    for (let w = 0; w < 8; w++) {
      const worker = new Worker(source, { eval: true });
      worker.on('message', () => { done++; });
      worker.on('error', (err) => { console.error(err); process.exitCode = 2; });
    }
    const png = require('./');
    const file = require('fs').readFileSync('test/fixtures/pngsuite/basi0g16.png');
    for (let i = 0; i < 200; i++) new png.__native_PngImage(file).data;
    process.on('exit', () => { if (done !== 8) { console.error('only ' + done + ' workers finished'); process.exitCode = 3; } });
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
});
