'use strict';
// An edit of a few rows of a packed (1-, 2-, 4-bit) image unpacks only those
// rows: an 8 x 8 crop, fill, canvas or copy of a 1-bit 16000 x 16000 image
// (31 MiB) held 250 to 500 MiB when the whole image was unpacked to a byte
// per pixel. Each call runs in a child process that reads its own peak
// resident memory (VmHWM) before and after.
const test = require('node:test');
const assert = require('node:assert');
const { runChild } = require('./helpers/run-child');

const MiB = 2 ** 20;
const MARGIN = 64 * MiB;
// AddressSanitizer's shadow of the image (an eighth of it) and of what the
// call allocates.
const ASAN = process.env.PNGMILL_BUILD === 'asan';

const CALLS = {
  crop: 'png.crop(image, { x: 100, y: 100, width: 8, height: 8 })',
  fill: 'png.fill(image, { x: 100, y: 9000, width: 8, height: 8, color: 1 })',
  canvas: 'png.canvas(image, { width: 16, height: 16, x: -100, y: -15000 })',
  copy: 'png.copy(image, image, { x: 0, y: 0, width: 8, height: 8, targetX: 50, targetY: 12000 })',
};

test('an edit of a few rows of a large 1-bit image holds what it touches, not 8 times the image', () => {
  for (const [name, call] of Object.entries(CALLS)) {
    const child = runChild(`
      const fs = require('fs');
      const png = require('./');
      const peak = () => Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      const image = { width: 16000, height: 16000, colorType: 'gray', bitDepth: 1, data: Buffer.alloc(16000 * 2000, 0x55) };
      const before = peak();
      ${call};
      process.stdout.write(String(peak() - before));
    `);
    assert.strictEqual(child.status, 0, child.stderr);
    const grew = Number(child.stdout);
    assert.ok(grew <= MARGIN * (ASAN ? 2 : 1), `${name}: ${(grew / MiB).toFixed(1)} MiB over the start`);
  }
});
