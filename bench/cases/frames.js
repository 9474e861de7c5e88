'use strict';
// Stepping through a long animation: iterateFrames (one frame per call, each
// call walking only its own frame's chunks after the first) against
// decodeFrames (every frame in one call), raw and composed. The frames are
// checked to be the same before anything is timed. Target: within 3x of
// decodeFrames; a walk of the whole file per step made it 135x at 8,000
// frames.
const c = require('../common');

const { png } = c;

function animation(count) {
  const frames = [];
  for (let i = 0; i < count; i++) frames.push({ data: Buffer.alloc(16 * 16 * 4, i & 0xff), delay: 10 });
  return png.encodeAnimation({ width: 16, height: 16, colorType: 'rgba', frames });
}

async function framesCase(count = 8000) {
  if (typeof png.iterateFrames !== 'function') return;
  const file = animation(count);
  for (const compose of [false, true]) {
    const all = png.decodeFrames(file, { compose }).frames;
    let k = 0;
    for (const frame of png.iterateFrames(file, { compose })) c.sameBytes(frame.image.data, all[k++].image.data, `frame ${k - 1}`);
    if (k !== count) throw new Error(`iterateFrames gave ${k} of ${count} frames`);
    const contenders = [
      { name: 'decodeFrames', note: 'every frame in one call', run: () => png.decodeFrames(file, { compose }) },
      {
        name: 'iterateFrames',
        note: 'one frame per step',
        run: () => {
          for (const frame of png.iterateFrames(file, { compose })) if (!frame.image.data) throw new Error('no pixels');
        },
      },
    ];
    c.report('frames', `${count} frames of 16×16 RGBA (${c.kib(file.length)}), ${compose ? 'composed' : 'raw'}`,
      await c.measure(contenders, { collect: true }), { columns: c.timeColumns({ base: 'decodeFrames' }) });
  }
}

// A 100-frame 512×512 RGBA animation with photograph-like rows (gradients
// and noise, so that every filter type and real inflate work appear), each
// frame a region that moves: decodeFrames raw and composed against upng-js
// (UPNG.decode for the frames' rows, UPNG.toRGBA8 for the canvases).
function bigAnimation(count = 100, side = 512) {
  const frames = [];
  let seed = 1;
  for (let i = 0; i < count; i++) {
    const w = side - (i % 7) * 16;
    const h = side - (i % 5) * 16;
    const data = Buffer.alloc(w * h * 4);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        const o = (y * w + x) * 4;
        data[o] = (x + i * 3) & 0xff;
        data[o + 1] = (y * 2 + (seed >>> 28)) & 0xff;
        data[o + 2] = ((x ^ y) + i) & 0xff;
        data[o + 3] = 128 + ((x + y) & 0x7f);
      }
    }
    frames.push({ data, width: w, height: h, x: side - w, y: side - h, delay: 4, blend: i % 2 ? 'over' : 'source' });
  }
  return png.encodeAnimation({ width: side, height: side, colorType: 'rgba', frames });
}

async function animationCase() {
  const UPNG = require('upng-js');
  const file = bigAnimation();
  const raw = png.decodeFrames(file).frames;
  const upngRaw = UPNG.decode(file);
  if (upngRaw.frames.length !== raw.length) throw new Error('upng-js found another frame count');
  const composed = png.decodeFrames(file, { compose: true }).frames;
  const upngComposed = UPNG.toRGBA8(UPNG.decode(file));
  c.sameBytes(Buffer.from(upngComposed[0]), composed[0].image.data, 'first composed frame');
  const contenders = [
    { name: 'pngmill', note: 'decodeFrames, raw', run: () => png.decodeFrames(file) },
    { name: 'pngmill composed', note: 'decodeFrames, compose', run: () => png.decodeFrames(file, { compose: true }) },
    { name: 'upng-js', note: 'UPNG.decode', run: () => UPNG.decode(file) },
    { name: 'upng-js composed', note: 'UPNG.decode + toRGBA8', run: () => UPNG.toRGBA8(UPNG.decode(file)) },
  ];
  if (c.settings.base) {
    // The same calls on another build, whose frames must be these.
    const base = require(require('path').resolve(c.settings.base));
    base.decodeFrames(file).frames.forEach((f, i) => c.sameBytes(f.image.data, raw[i].image.data, `base frame ${i}`));
    base.decodeFrames(file, { compose: true }).frames.forEach((f, i) => c.sameBytes(f.image.data, composed[i].image.data, `base composed frame ${i}`));
    contenders.push(
      { name: 'base', note: `decodeFrames, raw (${c.settings.base})`, run: () => base.decodeFrames(file) },
      { name: 'base composed', note: 'decodeFrames, compose', run: () => base.decodeFrames(file, { compose: true }) },
    );
  }
  c.report('animation', `100 frames of 512×512 RGBA (${c.kib(file.length)})`,
    await c.measure(contenders, { collect: true }), { columns: c.timeColumns({ base: 'pngmill' }) });
}

module.exports = { framesCase, animationCase };
