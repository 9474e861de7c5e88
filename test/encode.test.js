'use strict';
const test = require('node:test');
const assert = require('node:assert');
const asyncHooks = require('async_hooks');
const os = require('os');
const { MessageChannel } = require('worker_threads');
const png = require('..');
const { decodePng, readChunks, firstBlockType } = require('./helpers/png-chunks');
const { makeImage } = require('./helpers/images');
const { runChild } = require('./helpers/run-child');
const { stepsInChild } = require('./helpers/stderr-child');

require('v8').setFlagsFromString('--expose-gc');
const gc = require('vm').runInNewContext('gc');

const encode = png.__native_encode;
const RGB = 2;
const RGBA = 6;
const ENCODE_FAILED = 'Error encoding PNG.';
const TOO_SHORT = 'Argument 0 must hold width * height * (hasAlpha ? 4 : 3) bytes of pixels.';

// Resolves with the callback's arguments; checks the call itself returned
// undefined before the callback ran.
function encodeAsync(...args) {
  return new Promise((resolve) => {
    let returned = false;
    const result = png.__native_encode_async(...args, (...callbackArgs) => {
      assert.ok(returned, 'callback ran before the call returned');
      resolve(callbackArgs);
    });
    assert.strictEqual(result, undefined);
    returned = true;
  });
}

// The Buffer an async encode hands its callback (checked to be the only argument).
async function encodeAsyncBuffer(...args) {
  const callbackArgs = await encodeAsync(...args);
  assert.strictEqual(callbackArgs.length, 1);
  assert.ok(Buffer.isBuffer(callbackArgs[0]), `not a Buffer: ${callbackArgs[0]}`);
  return callbackArgs[0];
}

function detach(arrayBuffer) {
  const { port1 } = new MessageChannel();
  port1.postMessage(arrayBuffer, [arrayBuffer]);
  port1.close();
}

// Counts the async resources of type nan:AsyncWorker created while fn runs.
function workersCreatedBy(fn) {
  let created = 0;
  const hook = asyncHooks
    .createHook({
      init(id, type) {
        if (type === 'nan:AsyncWorker') created++;
      },
    })
    .enable();
  try {
    fn();
  } finally {
    hook.disable();
  }
  return created;
}

test('round trips: RGB and RGBA at levels 0, 9 and -1, sync and on the thread pool', async () => {
  for (const [width, height] of [[1, 1], [37, 23], [300, 2]]) {
    for (const hasAlpha of [false, true]) {
      for (const level of [0, 9, -1]) {
        const name = `${width}x${height} ${hasAlpha ? 'RGBA' : 'RGB'} level ${level}`;
        const pixels = makeImage(width, height, hasAlpha ? 4 : 3, width + level);
        const file = encode(pixels, width, height, hasAlpha, level, 0);
        const { header, chunks, zlibStream, pixels: decoded } = decodePng(file);
        assert.match(chunks.map((c) => c.type).join(' '), /^IHDR( IDAT)+ IEND$/, name);
        assert.deepStrictEqual(
          header,
          { width, height, bitDepth: 8, colorType: hasAlpha ? RGBA : RGB, compression: 0, filter: 0, interlace: 0 },
          name,
        );
        assert.ok(decoded.equals(pixels), `${name}: pixels differ`);
        // The module's own decoder agrees with the reference reader.
        const image = new png.__native_PngImage(file);
        assert.strictEqual(image.colorType, hasAlpha ? 'rgba' : 'rgb', name);
        assert.strictEqual(image.bitDepth, 8, name);
        assert.ok(image.data.equals(pixels), `${name}: the decoder's pixels differ`);
        if (level === 0) assert.strictEqual(firstBlockType(zlibStream), 0, `${name}: not stored`);
        const fromPool = await encodeAsyncBuffer(pixels, width, height, hasAlpha, level, 0);
        assert.ok(fromPool.equals(file), `${name}: the pool's file differs`);
      }
    }
  }
});

test('dimensions libpng refuses and levels zlib refuses fail with "Error encoding PNG.", and libpng says why', () => {
  const IHDR = 'libpng error: Invalid IHDR data\n';
  const ZLIB = 'libpng error: bad parameters to zlib\n';
  const cases = [
    ['width 0', '[big, 0, 5, false, 6, 0]', IHDR],
    ['height 0', '[big, 5, 0, false, 6, 0]', IHDR],
    ['width and height missing', '[big]', IHDR],
    ['width 1,000,001', '[big, 1000001, 1, false, 6, 0]', IHDR],
    ['height 1,000,001', '[big, 1, 1000001, false, 6, 0]', IHDR],
    ['level 10', '[big, 4, 4, false, 10, 0]', ZLIB],
    ['level -2', '[big, 4, 4, true, -2, 0]', ZLIB],
  ];
  // Each case synchronously, then on the thread pool (its callback's
  // arguments), in a child process that sees libpng's standard error.
  const results = stepsInChild(`
    const big = Buffer.alloc(3 * 1000001);
    const argsOf = [${cases.map(([, args]) => args).join(', ')}];
    steps = argsOf.flatMap((args) => [
      () => png.__native_encode(...args),
      () => new Promise((resolve) => {
        const padded = [...args, ...Array(6 - args.length).fill(undefined)];
        png.__native_encode_async(...padded, (...callbackArgs) => resolve(callbackArgs.map((arg) =>
          ({ isError: arg instanceof Error, isTypeError: arg instanceof TypeError, message: arg.message }))));
      }),
    ]);
  `);
  cases.forEach(([name, , line], i) => {
    const [sync, pool] = results.slice(i * 2, i * 2 + 2);
    assert.deepStrictEqual(sync.error, { name: 'TypeError', message: ENCODE_FAILED }, name);
    assert.deepStrictEqual(pool.value, [{ isError: true, isTypeError: false, message: ENCODE_FAILED }], name);
    assert.strictEqual(sync.stderr, line, name);
    assert.strictEqual(pool.stderr, line, name);
  });
  // The largest width libpng takes by default.
  const wide = makeImage(1000000, 1, 3);
  assert.ok(decodePng(encode(wide, 1000000, 1, false, 1, 0)).pixels.equals(wide));
});

test('a refused level writes libpng\'s "libpng error: " line to standard error', () => {
  const child = runChild(`
    const png = require('./');
    try { png.__native_encode(Buffer.alloc(12), 2, 2, false, 10, 0); } catch (err) { console.log(err.message); }
  `);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, `${ENCODE_FAILED}\n`);
  assert.match(child.stderr, /^libpng error: .+\n$/);
});

test('compression level: omitted is stored (level 0); a level whose conversion throws is 9', async () => {
  const pixels = makeImage(64, 64, 3);
  const omitted = encode(pixels, 64, 64, false);
  assert.ok(omitted.equals(encode(pixels, 64, 64, false, 0, 0)));
  assert.strictEqual(firstBlockType(decodePng(omitted).zlibStream), 0);
  const level9 = encode(pixels, 64, 64, false, 9, 0);
  assert.ok(omitted.length > level9.length);
  // The Symbol's own TypeError reaches the caller; the encode still ran at 9,
  // which the pool's result shows.
  const symbolError = { name: 'TypeError', message: /Symbol/ };
  assert.throws(() => encode(pixels, 64, 64, false, Symbol('level'), 0), symbolError);
  let fromPool;
  assert.throws(() => {
    png.__native_encode_async(pixels, 64, 64, false, Symbol('level'), 0, (file) => fromPool.resolve(file));
  }, symbolError);
  const file = await new Promise((resolve) => (fromPool = { resolve }));
  assert.ok(file.equals(level9));
});

test('hasAlpha follows JavaScript truthiness', () => {
  const pixels = makeImage(5, 3, 4);
  const cases = [
    [true, RGBA], [1, RGBA], ['no', RGBA], [{}, RGBA], [[], RGBA], [Symbol('a'), RGBA],
    [false, RGB], [0, RGB], ['', RGB], [undefined, RGB], [null, RGB], [NaN, RGB],
  ];
  for (const [hasAlpha, colorType] of cases) {
    const { header, pixels: decoded } = decodePng(encode(pixels, 5, 3, hasAlpha, 6, 0));
    assert.strictEqual(header.colorType, colorType, String(hasAlpha));
    assert.ok(decoded.equals(pixels.subarray(0, decoded.length)), String(hasAlpha));
  }
});

test('premultiplied BGRA (inputFormat 1 with alpha) is written as straight RGBA', async () => {
  // [B, G, R, A] in, [R, G, B, A] out.
  const cases = [
    [[10, 20, 30, 128], [60, 40, 20, 128]],
    [[40, 80, 120, 255], [120, 80, 40, 255]],
    [[64, 64, 64, 128], [128, 128, 128, 128]],
    [[200, 100, 50, 200], [64, 128, 255, 200]],
    [[0, 0, 0, 0], [0, 0, 0, 0]],
    [[12, 200, 255, 0], [0, 0, 0, 0]],
    [[1, 1, 1, 1], [255, 255, 255, 1]],
    // Not valid premultiplied data (colour above alpha): saturates at 255.
    [[255, 255, 255, 1], [255, 255, 255, 1]],
    [[255, 0, 0, 254], [0, 0, 255, 254]],
  ];
  const input = Buffer.from(cases.flatMap(([bgra]) => bgra));
  const before = Buffer.from(input);
  const expected = Buffer.from(cases.flatMap(([, rgba]) => rgba));
  const file = encode(input, cases.length, 1, true, 6, 1);
  const decoded = decodePng(file).pixels;
  for (let i = 0; i < cases.length; i++) {
    assert.deepStrictEqual([...decoded.subarray(i * 4, i * 4 + 4)], cases[i][1], `BGRA ${cases[i][0]}`);
  }
  assert.ok((await encodeAsyncBuffer(input, cases.length, 1, true, 6, 1)).equals(file));
  assert.ok(input.equals(before), 'the caller\'s pixels changed');
  assert.ok(decodePng(encode(input, 1, cases.length, true, 0, 1)).pixels.equals(expected));
});

test('inputFormat converts only premultiplied BGRA with alpha; other pixels are written as given', () => {
  const rgb = makeImage(6, 4, 3);
  const rgba = makeImage(6, 4, 4);
  const cases = [
    ['RGB, inputFormat 1', rgb, false, 1],
    ['RGB, inputFormat 2', rgb, false, 2],
    ['RGBA, inputFormat 0', rgba, true, 0],
    ['RGBA, inputFormat 2', rgba, true, 2],
  ];
  for (const [name, pixels, hasAlpha, inputFormat] of cases) {
    assert.ok(decodePng(encode(pixels, 6, 4, hasAlpha, 6, inputFormat)).pixels.equals(pixels), name);
  }
});

test('bad arguments throw a TypeError at once, before anything is queued', () => {
  const noop = () => assert.fail('callback called');
  const pixels = Buffer.alloc(4 * 4 * 4);
  const notViews = [undefined, null, 0, 'pixels', [1, 2, 3], {}, new ArrayBuffer(64)];
  const cases = [
    ...notViews.map((value) => [`pixels ${String(value)}`, [value, 1, 1, false, 6, 0], /ArrayBufferView/]),
    ['RGB one byte short', [pixels.subarray(0, 4 * 4 * 3 - 1), 4, 4, false, 6, 0], TOO_SHORT],
    ['RGBA one byte short', [pixels.subarray(0, 4 * 4 * 4 - 1), 4, 4, true, 6, 0], TOO_SHORT],
    ['RGB data passed as RGBA', [pixels.subarray(0, 4 * 4 * 3), 4, 4, true, 6, 0], TOO_SHORT],
    ['width x height x 4 overflowing 64 bits', [pixels, 0xffffffff, 0xffffffff, true, 6, 0], TOO_SHORT],
    ['width x height x 3 wrapping to 32 bits', [pixels, 0x55555556, 3, false, 6, 0], TOO_SHORT],
    ['a view over a detached buffer', [(() => { const v = new Uint8Array(64); detach(v.buffer); return v; })(), 4, 4, false, 6, 0], TOO_SHORT],
  ];
  for (const [name, args, message] of cases) {
    const expected = { name: 'TypeError', message };
    assert.throws(() => encode(...args), expected, name);
    assert.strictEqual(workersCreatedBy(() => {
      assert.throws(() => png.__native_encode_async(...args, noop), expected, name);
    }), 0, name);
  }
  for (const callback of [undefined, null, 1, 'f', {}, Promise.resolve()]) {
    assert.strictEqual(workersCreatedBy(() => {
      assert.throws(() => png.__native_encode_async(pixels, 4, 4, true, 6, 0, callback), {
        name: 'TypeError',
        message: 'Argument 6 must be a function.',
      });
    }), 0, String(callback));
  }
  // Any ArrayBufferView is taken, at its offset.
  const backing = new ArrayBuffer(4 + 2 * 2 * 3);
  const view = new Uint8Array(backing, 4);
  view.set(makeImage(2, 2, 3));
  assert.ok(decodePng(encode(new DataView(backing, 4), 2, 2, false, 6, 0)).pixels.equals(view));
});

test('pixels detached by a conversion of a later argument are refused, not read', () => {
  for (const entry of ['sync', 'async']) {
    const pixels = new Uint8Array(3 * 4 * 4);
    const width = { valueOf: () => (detach(pixels.buffer), 4) };
    const call = () =>
      entry === 'sync'
        ? encode(pixels, width, 4, false, 6, 0)
        : png.__native_encode_async(pixels, width, 4, false, 6, 0, () => assert.fail('called'));
    assert.throws(call, { name: 'TypeError', message: TOO_SHORT }, entry);
  }
});

test('64 jobs started back to back each get their own result', async () => {
  const jobs = Array.from({ length: 64 }, (_, i) => {
    const width = 20 + i;
    const height = 10 + (i % 7);
    const hasAlpha = i % 2 === 1;
    const pixels = makeImage(width, height, hasAlpha ? 4 : 3, i);
    return { width, height, hasAlpha, pixels, done: encodeAsyncBuffer(pixels, width, height, hasAlpha, i % 10, 0) };
  });
  for (const [i, job] of jobs.entries()) {
    const { header, pixels } = decodePng(await job.done);
    assert.strictEqual(header.width, job.width, `job ${i}`);
    assert.strictEqual(header.height, job.height, `job ${i}`);
    assert.ok(pixels.equals(job.pixels), `job ${i}`);
  }
});

test('async_hooks sees one nan:AsyncWorker per job, init before and destroy after its callback', () => {
  // In a child process, which sees the line libpng writes for the failing job.
  const [{ value, error, stderr }] = stepsInChild(`
    const asyncHooks = require('async_hooks');
    const { makeImage } = require('./test/helpers/images');
    steps = [async () => {
      const resources = new Map();
      const hook = asyncHooks
        .createHook({
          init(id, type) {
            if (type === 'nan:AsyncWorker') resources.set(id, { init: true, called: false, destroyed: false });
          },
          destroy(id) {
            if (resources.has(id)) resources.get(id).destroyed = true;
          },
        })
        .enable();
      try {
        const pixels = makeImage(16, 16, 4);
        const jobs = [];
        for (let i = 0; i < 9; i++) {
          const before = resources.size;
          // The last job fails (width 0).
          const width = i === 8 ? 0 : 16;
          jobs.push(new Promise((resolve) => {
            png.__native_encode_async(pixels, width, 16, true, i % 8, i === 7 ? 1 : 0, () => {
              const resource = resources.get(asyncHooks.executionAsyncId());
              assert.ok(resource, 'the callback runs in the async resource of its job');
              assert.strictEqual(resource.destroyed, false);
              resource.called = true;
              resolve();
            });
          }));
          assert.strictEqual(resources.size, before + 1, 'init fires during the call');
        }
        await Promise.all(jobs);
        while ([...resources.values()].some((r) => !r.destroyed)) {
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        return [resources.size, [...resources.values()].filter((r) => r.called).length];
      } finally {
        hook.disable();
      }
    }];
  `);
  assert.strictEqual(error, null, error && error.message);
  assert.deepStrictEqual(value, [9, 9]);
  assert.strictEqual(stderr, 'libpng error: Invalid IHDR data\n');
});

test('the input stays alive and readable while its job runs: gc, transfer, detach, resize', async () => {
  const [width, height] = [700, 500];
  const expected = encode(makeImage(width, height, 4, 7), width, height, true, 9, 0);
  const cases = [
    ['no reference left, then gc()', () => {}],
    ['transferred through a MessageChannel, then gc()', (view) => detach(view.buffer)],
    ['transferred by structuredClone and dropped, then gc()', (view) => {
      if (typeof structuredClone === 'function') structuredClone(view.buffer, { transfer: [view.buffer] });
      else detach(view.buffer);
    }],
  ];
  if (typeof new ArrayBuffer(1).resize === 'function') {
    cases.push(['shrunk to 0 bytes (a resizable ArrayBuffer)', (view) => view.buffer.resize(0), true]);
  }
  for (const [name, afterStart, resizable] of cases) {
    const done = (() => {
      const source = makeImage(width, height, 4, 7);
      const buffer = resizable ? new ArrayBuffer(source.length, { maxByteLength: source.length }) : new ArrayBuffer(source.length);
      const view = new Uint8Array(buffer);
      view.set(source);
      const job = encodeAsyncBuffer(view, width, height, true, 9, 0);
      afterStart(view);
      return job;
    })();
    gc();
    gc();
    assert.ok((await done).equals(expected), name);
  }
});

test('a PNG longer than 0x3FFFFFFF bytes is refused by both entries', {
  skip: os.totalmem() < 8 * 2 ** 30 && 'needs 8 GiB of memory',
}, () => {
  // Stored (level 0) rows of 1 + 3 x 20000 bytes: 17,900 of them are more
  // than 1,073,741,823 bytes.
  const child = runChild(`
    const png = require('./');
    const pixels = Buffer.alloc(20000 * 17900 * 3);
    // The pool job runs while the synchronous one does; its callback comes after.
    png.__native_encode_async(pixels, 20000, 17900, false, 0, 0, (err) => console.log(err.name + ': ' + err.message));
    try { png.__native_encode(pixels, 20000, 17900, false, 0, 0); } catch (err) { console.log(err.name + ': ' + err.message); }
  `, { timeout: 600000 });
  const message = 'The PNG file would be longer than 1073741823 bytes.';
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stdout, `TypeError: ${message}\nError: ${message}\n`);
  // Both jobs fail at once on two threads, and libpng writes a message and
  // its newline separately, so the two lines may interleave.
  const around = child.stderr.split('libpng error: PNG output exceeds 1073741823 bytes');
  assert.strictEqual(around.length - 1, 2, child.stderr);
  assert.strictEqual(around.join(''), '\n\n');
});

test('the chunk reader itself checks CRCs and order', () => {
  const file = Buffer.from(encode(makeImage(3, 3, 3), 3, 3, false, 6, 0));
  assert.deepStrictEqual(readChunks(file).map((c) => c.type), ['IHDR', 'IDAT', 'IEND']);
  file[20] ^= 1;
  assert.throws(() => readChunks(file), /bad CRC in IHDR/);
});
