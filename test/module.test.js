'use strict';
const test = require('node:test');
const assert = require('node:assert');
const png = require('..');
const { runChild } = require('./helpers/run-child');

test('the export object holds the native keys in order', () => {
  assert.deepStrictEqual(Object.keys(png), [
    '__native_PngImage',
    '__native_isPng',
    '__native_encode',
    '__native_resize',
    '__native_copy',
    '__native_fill',
    '__native_encode_async',
  ]);
  for (const key of Object.keys(png)) assert.strictEqual(typeof png[key], 'function', key);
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
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const png = require('./');
    const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
    const source = \`
      const { parentPort } = require('worker_threads');
      const png = require(\${JSON.stringify(process.cwd())});
      let ok = 0;
      for (let i = 0; i < 2000; i++) ok += png.__native_isPng(Buffer.from(\${JSON.stringify(signature)}));
      parentPort.postMessage(ok);
    \`;
    const workers = Array.from({ length: 4 }, () => new Worker(source, { eval: true }));
    let done = 0;
    for (const worker of workers) {
      worker.on('message', (ok) => { if (ok !== 2000) process.exit(3); });
      worker.on('error', (err) => { console.error(err); process.exit(4); });
      worker.on('exit', () => {
        if (++done === workers.length && png.__native_isPng(Buffer.from(signature))) console.log('ok');
      });
    }
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout.trim(), 'ok');
});
