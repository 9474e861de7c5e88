'use strict';
// What a decoded __native_PngImage holds on to: its pixels and a small copy
// of the values its properties return. libpng's read structures (17 to 45
// KiB for a small image, mostly zlib's window) are freed as soon as the
// decode is over, not when the image is collected.
const test = require('node:test');
const assert = require('node:assert');
const { runChild } = require('./helpers/run-child');

// V8's external memory counts only the Buffers' blocks, not what the addon
// reports, so the native state is measured as the resident set's growth less
// the JavaScript heap's and the pixels', over thousands of images kept
// alive: about 0.3 KiB an image here, 15 KiB while libpng's structures
// stayed with it. Under the sanitizers every allocation carries red zones
// and freed memory sits in quarantine, so the resident set says nothing there.
test('a kept image holds its pixels and under 1 KiB of native state besides its palette', {
  skip: process.env.PNGMILL_BUILD === 'asan' && 'resident memory is not the native state under ASan',
}, () => {
  const child = runChild(`
    const png = require('./');
    const { buildPng, chunk, uint16, uint32 } = require('./test/helpers/png-builder');
    const pixels = Buffer.alloc(32 * 32 * 4);
    for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 7) & 255;
    // Every property has a value in the palette file, with the largest
    // palette there is.
    const files = {
      rgba: buildPng({ width: 32, height: 32, colorType: 6, pixels }),
      palette: buildPng({ width: 32, height: 32, colorType: 3, pixels: pixels.subarray(0, 1024),
        chunksBeforeIdat: [
          chunk('gAMA', uint32(45455)),
          chunk('PLTE', Buffer.alloc(768, 7)),
          chunk('bKGD', Buffer.from([5])),
          chunk('pHYs', Buffer.concat([uint32(2835, 2835), Buffer.from([1])])),
          chunk('oFFs', Buffer.concat([uint32(3, 4), Buffer.from([0])])),
          chunk('tIME', Buffer.concat([uint16(2024), Buffer.from([2, 29, 23, 59, 59])])),
        ] }),
    };
    const settle = async () => {
      for (let i = 0; i < 4; i++) {
        gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
    };
    const count = 4000;
    const kept = [];
    (async () => {
      const result = {};
      for (const [name, file] of Object.entries(files)) {
        await settle();
        const before = process.memoryUsage();
        const images = [];
        for (let i = 0; i < count; i++) images.push(new png.__native_PngImage(file));
        kept.push(images);
        await settle();
        const after = process.memoryUsage();
        const last = images[count - 1];
        result[name] = {
          pixels: last.data.length,
          paletteEntries: last.palette ? last.palette.length : 0,
          time: last.time,
          native: ((after.rss - before.rss) - (after.heapUsed - before.heapUsed)) / count - last.data.length,
        };
      }
      console.log(JSON.stringify(result));
    })();
  `, { args: ['--expose-gc'] });
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  const { rgba, palette } = JSON.parse(child.stdout);
  assert.strictEqual(rgba.pixels, 4096);
  assert.strictEqual(palette.pixels, 1024);
  // The values were copied before the structures went.
  assert.strictEqual(palette.paletteEntries, 256);
  assert.deepStrictEqual(palette.time, { year: 2024, month: 2, day: 29, hour: 23, minute: 59, second: 59 });
  assert.ok(rgba.native < 1024, `${rgba.native.toFixed(0)} bytes an image besides its pixels`);
  // 256 palette entries take 768 bytes.
  assert.ok(palette.native < 768 + 1024, `${palette.native.toFixed(0)} bytes an image besides its pixels`);
});

// Blocks of 1 MiB and more are freed on a thread of the module's own once
// their Buffer is collected (module/blocks.h): they must still go back, sync
// or async, as fast as they come.
test('large pixel blocks go back to the system once their images are collected', {
  skip: process.env.PNGMILL_BUILD === 'asan' && 'freed memory sits in quarantine under ASan',
}, () => {
  const child = runChild(`
    const png = require('./');
    const { buildPng } = require('./test/helpers/png-builder');
    const file = buildPng({ width: 1024, height: 512, colorType: 6, pixels: Buffer.alloc(1024 * 512 * 4, 9) });
    const settle = async () => {
      for (let i = 0; i < 4; i++) {
        gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
    };
    const batch = async (count) => {
      for (let i = 0; i < count; i++) {
        if ((i % 2 ? png.decode(file) : await png.decodeAsync(file)).data.length !== 2 ** 21) process.exit(3);
        if (i % 20 === 19) await settle();
      }
      await settle();
      return process.memoryUsage().rss;
    };
    (async () => {
      const warm = await batch(40);
      const end = await batch(300);
      console.log(JSON.stringify({ growth: end - warm }));
    })();
  `, { args: ['--expose-gc'] });
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  // 300 blocks of 2 MiB that were never freed would add 600 MiB.
  const { growth } = JSON.parse(child.stdout);
  assert.ok(growth < 64 * 2 ** 20, `RSS grew by ${(growth / 2 ** 20).toFixed(1)} MiB over 300 decodes`);
});
