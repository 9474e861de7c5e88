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

module.exports = { framesCase };
