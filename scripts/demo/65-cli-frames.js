'use strict';
// The command-line tool, part 2b: an animated PNG. A small spinner is made
// with encodeAnimation (each frame a whole canvas, cut to what changed), then
// `pngmill info` shows its frames, length and plays, and `pngmill frames`
// writes each frame as a PNG file of its own.
const fs = require('fs');
const path = require('path');
const { pngmill } = require('./lib/cli');

// A dot going round a 32x32 canvas, twelve steps.
function spinner(step) {
  const size = 32;
  const data = Buffer.alloc(size * size * 4);
  const angle = (step / 12) * 2 * Math.PI;
  const cx = 16 + 10 * Math.cos(angle);
  const cy = 16 + 10 * Math.sin(angle);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const inside = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= 16;
      if (inside) data.set([240, 120, 30, 255], (y * size + x) * 4);
    }
  }
  return data;
}

module.exports = function frames({ png, outDir, say }) {
  const dir = path.join(outDir, 'cli-frames');
  fs.mkdirSync(dir, { recursive: true });
  const file = png.encodeAnimation({
    width: 32, height: 32,
    frames: Array.from({ length: 12 }, (_, i) => ({ data: spinner(i), delay: 80 })),
  }, { optimize: true });
  fs.writeFileSync(path.join(dir, 'spinner.png'), file);
  say(`made out/cli-frames/spinner.png with encodeAnimation: 12 frames of 80 ms, ${file.length} bytes`);
  pngmill(say, ['info', 'out/cli-frames/spinner.png']);
  pngmill(say, ['frames', 'out/cli-frames/spinner.png', 'out/cli-frames/frames']);
  say('  results in out/cli-frames/frames/');
};
