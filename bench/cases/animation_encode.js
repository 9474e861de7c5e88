'use strict';
// encodeAnimation of 100 frames of 512×512 RGBA: a photo-like picture panning
// 3 pixels a frame, so that every frame changes everywhere and no encoder
// can skip work by cutting frames to what changed. pngmill's fast engine (on
// its own threads, and async as jobs on the libuv pool) and its libpng engine
// against upng-js (UPNG.encode with cnum 0: lossless). Every file is read
// back before anything is timed: pngmill's with decodeFrames (composed),
// upng-js's with its own decoder, each canvas equal to the frame given.
const c = require('../common');

const { png } = c;

function panning(count = 100, side = 512, step = 3) {
  const wide = side + step * count;
  const picture = c.photoLike(wide, side, 4, 8, 7);
  const frames = [];
  for (let i = 0; i < count; i++) {
    const data = Buffer.alloc(side * side * 4);
    for (let y = 0; y < side; y++) picture.copy(data, y * side * 4, (y * wide + i * step) * 4, (y * wide + i * step + side) * 4);
    frames.push(data);
  }
  return frames;
}

async function animationEncodeCase() {
  const UPNG = require('upng-js');
  const side = 512;
  const canvases = panning(100, side);
  const animation = { width: side, height: side, colorType: 'rgba', frames: canvases.map((data) => ({ data, delay: 40 })) };
  const buffers = canvases.map((data) => data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
  const delays = canvases.map(() => 40);
  const contenders = [
    { name: 'pngmill libpng', note: "encodeAnimation, engine 'libpng'", run: () => png.encodeAnimation(animation, { engine: 'libpng' }) },
    { name: 'pngmill', note: "encodeAnimation, engine 'fast' (the default), up to 8 threads", run: () => png.encodeAnimation(animation) },
    { name: 'pngmill async', note: 'encodeAnimationAsync, jobs on the libuv pool (4 threads)', run: () => png.encodeAnimationAsync(animation) },
    { name: 'upng-js', note: 'UPNG.encode, cnum 0 (lossless)', run: () => Buffer.from(UPNG.encode(buffers, side, side, 0, delays)) },
  ];
  const sizes = new Map();
  for (const e of contenders) {
    const file = await e.run();
    const back = e.name === 'upng-js'
      ? UPNG.toRGBA8(UPNG.decode(file)).map((frame) => Buffer.from(frame))
      : png.decodeFrames(file, { compose: true }).frames.map((frame) => frame.image.data);
    if (back.length !== canvases.length) throw new Error(`${e.name}: ${back.length} frames`);
    back.forEach((frame, i) => c.sameBytes(frame, canvases[i], `${e.name}: frame ${i}`));
    sizes.set(e.name, file.length);
  }
  const measured = await c.measure(contenders, { collect: true });
  for (const row of measured.rows) row.size = sizes.get(row.name);
  c.report('animation', `encodeAnimation: 100 frames of ${side}×${side} RGBA, panning`, measured, {
    columns: c.timeColumns({
      base: 'pngmill libpng',
      more: [['file', (r) => c.kib(r.size)], ['× libpng file', (r) => (r.size / measured.rows[0].size).toFixed(3)]],
    }),
  });
}

module.exports = { animationEncodeCase };
