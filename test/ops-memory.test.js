'use strict';
// An edit of a packed (1-, 2-, 4-bit) image unpacks only the rows it reads
// or writes, and a canvas is made a band at a time: an 8 x 8 crop, fill,
// canvas or copy of a 1-bit 16000 x 16000 image (31 MiB) held 250 to 500 MiB
// when the whole image was unpacked to a byte per pixel, and a 1-bit canvas
// of 1000000 x 1000 painted grey 1 GiB for the 119 MiB it returns. Each call
// runs in a child process that reads its own peak resident memory (VmHWM)
// before and after.
const test = require('node:test');
const assert = require('node:assert');
const png = require('..');
const { runChild } = require('./helpers/run-child');

const MiB = 2 ** 20;
const MARGIN = 64 * MiB;
// AddressSanitizer adds the shadow of every block (an eighth of it) and
// keeps freed blocks resident in its quarantine (256 MiB by default).
const ASAN = process.env.PNGMILL_BUILD === 'asan';
const ALLOWED = ASAN ? 2 * MARGIN + 256 * MiB : MARGIN;

const CALLS = {
  crop: 'png.crop(image, { x: 100, y: 100, width: 8, height: 8 })',
  fill: 'png.fill(image, { x: 100, y: 9000, width: 8, height: 8, color: 1 })',
  canvas: 'png.canvas(image, { width: 16, height: 16, x: -100, y: -15000 })',
  copy: 'png.copy(image, image, { x: 0, y: 0, width: 8, height: 8, targetX: 50, targetY: 12000 })',
  // 119 MiB returned; painted at a byte per pixel first, it took 1 GiB.
  'a wide canvas': 'png.canvas(png.crop(image, { width: 8, height: 8 }), { width: 1000000, height: 1000, background: 1 })',
};

test('an edit of a large 1-bit image holds what it returns and what it touches, not 8 times either', () => {
  for (const [name, call] of Object.entries(CALLS)) {
    const child = runChild(`
      const fs = require('fs');
      const png = require('./');
      const peak = () => Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      const image = { width: 16000, height: 16000, colorType: 'gray', bitDepth: 1, data: Buffer.alloc(16000 * 2000, 0x55) };
      const before = peak();
      const result = ${call};
      process.stdout.write(JSON.stringify([peak() - before, (result.data || result).length]));
    `);
    assert.strictEqual(child.status, 0, child.stderr);
    const [grew, output] = JSON.parse(child.stdout);
    assert.ok(grew <= output + ALLOWED, `${name}: ${(grew / MiB).toFixed(1)} MiB over the start for ${(output / MiB).toFixed(1)} MiB returned`);
  }
});

test('a packed canvas made a band of rows at a time is the canvas made at once', () => {
  // 1,000,000 pixels wide: four rows to a band, so the image's rows cross
  // bands, and the first and last bands hold background only.
  for (const bitDepth of [1, 2]) {
    const [w, h] = [13, 9];
    const max = 2 ** bitDepth - 1;
    const at = (x, y) => (x * 7 + y * 3) % (max + 1);
    const stride = Math.ceil((w * bitDepth) / 8);
    const data = Buffer.alloc(stride * h);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) data[y * stride + ((x * bitDepth) >> 3)] |= at(x, y) << (8 - bitDepth - ((x * bitDepth) & 7));
    const o = { width: 1000000, height: 19, x: -2, y: 5, background: max };
    const out = png.canvas({ width: w, height: h, colorType: 'gray', bitDepth, data }, o);
    const outStride = Math.ceil((o.width * bitDepth) / 8);
    const want = Buffer.alloc(outStride * o.height);
    for (let y = 0; y < o.height; y++) {
      for (let x = 0; x < o.width; x++) {
        const sx = x - o.x;
        const sy = y - o.y;
        const value = sx >= 0 && sx < w && sy >= 0 && sy < h ? at(sx, sy) : max;
        want[y * outStride + ((x * bitDepth) >> 3)] |= value << (8 - bitDepth - ((x * bitDepth) & 7));
      }
    }
    assert.ok(out.data.equals(want), `${bitDepth}-bit`);
  }
});
