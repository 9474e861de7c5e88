'use strict';
const test = require('node:test');
const assert = require('node:assert');
const png = require('..');
const { runChild } = require('./helpers/run-child');

test('the export object holds the native keys first, in order, then the public API', () => {
  const nativeKeys = [
    '__native_PngImage',
    '__native_isPng',
    '__native_encode',
    '__native_resize',
    '__native_copy',
    '__native_fill',
    '__native_encode_async',
    '__native_decode',
    '__native_decode_async',
    '__native_encode_image',
    '__native_encode_image_async',
    '__native_decode_frames',
    '__native_decode_frames_async',
    '__native_encode_animation',
    '__native_encode_animation_async',
    '__native_optimize',
    '__native_optimize_async',
  ];
  assert.deepStrictEqual(Object.keys(png).slice(0, nativeKeys.length), nativeKeys);
  const publicApi = ['decode', 'decodeAsync', 'decodeInto', 'decodeIntoAsync', 'readHeader', 'isPng', 'encode', 'encodeAsync', 'optimize',
    'optimizeAsync', 'readFile',
    'writeFile', 'crop', 'canvas', 'extend', 'fill', 'copy', 'PngError', 'decodeFrames', 'decodeFramesAsync',
    'iterateFrames', 'iterateFramesAsync', 'encodeAnimation', 'encodeAnimationAsync'];
  assert.deepStrictEqual(Object.keys(png).filter((key) => !key.startsWith('__native_')), [...publicApi, 'default']);
  for (const key of Object.keys(png)) assert.strictEqual(typeof png[key], key === 'default' ? 'object' : 'function', key);
  assert.strictEqual(png.__native_PngImage.name, '__native_PngImage');
});

test('buffer arguments that are not ArrayBufferViews are refused with a TypeError', () => {
  const notBuffers = [undefined, null, 0, 'PNG', [0x89, 0x50], {}, new ArrayBuffer(8), Symbol('x')];
  for (const value of notBuffers) {
    assert.throws(() => png.__native_isPng(value), {
      name: 'TypeError',
      message: 'Argument 0 must be a Buffer or another ArrayBufferView.',
    });
  }
  assert.throws(() => png.__native_isPng(), TypeError);
});

test('the module loads and works in the main thread and in 4 workers at once', () => {
  // Calls without `new` take the constructor of their own context: a worker
  // loading the module must not hand the main thread a handle of its isolate,
  // during its life or after it has ended.
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const fs = require('fs');
    const png = require('./');
    const file = 'test/fixtures/pngsuite/basn0g08.png';
    const check = () => {
      const image = png.__native_PngImage(fs.readFileSync(file));
      return image instanceof png.__native_PngImage && image.width === 32 && png.__native_isPng(image.data) === false;
    };
    const source = \`
      const { parentPort } = require('worker_threads');
      const png = require(process.cwd());
      const bytes = require('fs').readFileSync(\${JSON.stringify(file)});
      let ok = 0;
      for (let i = 0; i < 500; i++) {
        const image = png.__native_PngImage(bytes);
        ok += image instanceof png.__native_PngImage && png.__native_isPng(bytes) && image.height === 32;
      }
      parentPort.postMessage(ok);
    \`;
    const workers = Array.from({ length: 4 }, () => new Worker(source, { eval: true }));
    let done = 0;
    const timer = setInterval(() => { if (!check()) process.exit(5); }, 1);
    for (const worker of workers) {
      worker.on('message', (ok) => { if (ok !== 500) process.exit(3); });
      worker.on('error', (err) => { console.error(err); process.exit(4); });
      worker.on('exit', () => {
        if (++done < workers.length) return;
        clearInterval(timer);
        if (check()) console.log('ok');
      });
    }
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout.trim(), 'ok');
});

// The property names of decode results are made once per environment: each
// worker must get its own, and the main thread must keep using its own after
// workers have made theirs and ended.
test('decode results have the same keys and values in the main thread, in workers and after they end', () => {
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const assert = require('assert');
    const png = require('./');
    const file = require('fs').readFileSync('test/fixtures/pngsuite/basn3p08.png');
    const summary = (image) => JSON.stringify({ ...image, data: [...image.data.subarray(0, 64)] });
    const expected = summary(png.decode(file));
    const source = \`
      const { parentPort, workerData } = require('worker_threads');
      const png = require(process.cwd());
      const summary = \${summary};
      (async () => {
        const seen = new Set();
        for (let i = 0; i < 200; i++) seen.add(summary(i % 2 ? png.decode(workerData) : await png.decodeAsync(workerData)));
        parentPort.postMessage([...seen]);
      })();
    \`;
    let left = 4;
    for (let i = 0; i < 4; i++) {
      const worker = new Worker(source, { eval: true, workerData: file });
      worker.on('message', (seen) => { assert.deepStrictEqual(seen, [expected]); if (i % 2) worker.terminate(); });
      worker.on('error', (err) => { console.error(err); process.exit(4); });
      worker.on('exit', async () => {
        if (--left > 0) return;
        assert.strictEqual(summary(png.decode(file)), expected);
        assert.strictEqual(summary(await png.decodeAsync(file)), expected);
        console.log('ok');
      });
    }
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, 'ok\n');
});

// A large pixel block is freed by the module's own releasing thread, through
// a deleter in this library, which V8 calls for a worker's Buffers only as
// it disposes of the worker's isolate, after Node.js has let go of the
// addon. With no other environment holding the addon, only its pin keeps
// that code mapped: without it the process crashes as the workers end.
test('workers that alone load the module end cleanly with large decoded images still alive', () => {
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const source = \`
      const { parentPort } = require('worker_threads');
      const png = require(process.cwd());
      const { buildPng } = require(process.cwd() + '/test/helpers/png-builder');
      const file = buildPng({ width: 1024, height: 512, colorType: 6, pixels: Buffer.alloc(1024 * 512 * 4, 7) });
      const kept = [];
      (async () => {
        for (let i = 0; i < 4; i++) kept.push(png.decode(file), await png.decodeAsync(file, { format: 'rgba16' }));
        parentPort.postMessage(kept.every((image) => image.data.length >= 2 ** 21));
      })();
    \`;
    let left = 4;
    for (let i = 0; i < 4; i++) {
      const worker = new Worker(source, { eval: true });
      worker.on('message', (ok) => { if (!ok) process.exit(3); if (i % 2) worker.terminate(); });
      worker.on('error', (err) => { console.error(err); process.exit(4); });
      worker.on('exit', () => { if (--left === 0) console.log('ok'); });
    }
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.signal, null);
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, 'ok\n');
});
