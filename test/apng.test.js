'use strict';
// Animated PNG: encodeAnimation -> decodeFrames round trips, composition
// against upng-js, the sequence rules, the size caps, the cICP / mDCV / cLLI /
// eXIf chunks, and the native keys on animated files.
const test = require('node:test');
const assert = require('node:assert');
const UPNG = require('upng-js');
const png = require('..');
const { readChunks } = require('./helpers/png-chunks');
const { SIGNATURE, crc32 } = require('./helpers/png-builder');
const { runChild } = require('./helpers/run-child');

// A deterministic byte pattern.
function pattern(length, seed) {
  const out = Buffer.alloc(length);
  let x = seed * 2654435761 + 1;
  for (let i = 0; i < length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

function build(chunks) {
  const parts = [SIGNATURE];
  for (const { type, data } of chunks) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    parts.push(head, data, crc);
  }
  return Buffer.concat(parts);
}

// Pixels of `format` for width x height, every palette index below `entries`.
function rows(format, width, height, seed) {
  const bits = format.bitDepth * { gray: 1, 'gray-alpha': 2, rgb: 3, rgba: 4, palette: 1 }[format.colorType];
  const rowBytes = Math.ceil((width * bits) / 8);
  const data = pattern(rowBytes * height, seed);
  // The bits after a row's last pixel are not kept by a decoder.
  if ((width * bits) % 8 !== 0) {
    for (let y = 0; y < height; y++) data[(y + 1) * rowBytes - 1] &= 0xff00 >> ((width * bits) % 8);
  }
  if (format.colorType === 'palette') {
    const mask = (2 ** format.bitDepth) - 1;
    const per = 8 / format.bitDepth;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const at = y * rowBytes + Math.floor(x / per);
        const shift = 8 - format.bitDepth * ((x % per) + 1);
        const index = ((data[at] >> shift) & mask) % format.entries;
        data[at] = (data[at] & ~(mask << shift)) | (index << shift);
      }
    }
  }
  return data;
}

const FORMATS = [
  { name: 'rgba 8', colorType: 'rgba', bitDepth: 8 },
  { name: 'rgb 8', colorType: 'rgb', bitDepth: 8 },
  { name: 'rgba 16', colorType: 'rgba', bitDepth: 16 },
  { name: 'gray 1', colorType: 'gray', bitDepth: 1 },
  { name: 'gray 16 with a key', colorType: 'gray', bitDepth: 16, transparency: 300 },
  { name: 'gray-alpha 8', colorType: 'gray-alpha', bitDepth: 8 },
  { name: 'palette 2 with tRNS', colorType: 'palette', bitDepth: 2, entries: 3, palette: [[255, 0, 0], [0, 255, 0], [0, 0, 255]], transparency: [0, 128] },
  { name: 'palette 8 interlaced', colorType: 'palette', bitDepth: 8, entries: 200, interlace: true },
];

function formatOf(f) {
  const out = { colorType: f.colorType, bitDepth: f.bitDepth };
  if (f.palette) out.palette = f.palette;
  else if (f.entries) out.palette = Array.from({ length: f.entries }, (_, i) => [i, 255 - i, (i * 7) & 255]);
  if (f.transparency !== undefined) out.transparency = f.transparency;
  return out;
}

// What decodeFrames' compose gives for a canvas: the still image in RGBA.
function asRgba(format, width, height, data) {
  const rgba = format.bitDepth === 16 ? 'rgba16' : 'rgba8';
  return png.decode(png.encode({ width, height, data, ...formatOf(format) }), { format: rgba }).data;
}

test('encodeAnimation -> decodeFrames round trips, every format, with and without optimize', async () => {
  const W = 13;
  const H = 7;
  for (const format of FORMATS) {
    // Canvases that change in part: frame k rewrites a band of rows.
    const base = rows(format, W, H, 1);
    const rowBytes = base.length / H;
    const canvases = [base];
    for (let k = 1; k < 4; k++) {
      const next = Buffer.from(canvases[k - 1]);
      rows(format, W, 2, k + 10).copy(next, k * rowBytes);
      canvases.push(next);
    }
    canvases.push(Buffer.from(canvases[3])); // no change at all
    const frames = canvases.map((data, i) => ({ data, delay: { numerator: i, denominator: i === 2 ? 0 : 25 } }));
    for (const optimize of [false, true]) {
      const label = `${format.name}, optimize ${optimize}`;
      const animation = { width: W, height: H, frames, loops: 7, ...formatOf(format) };
      const file = png.encodeAnimation(animation, { optimize, interlace: format.interlace === true });
      assert.deepStrictEqual((await png.encodeAnimationAsync(animation, { optimize, interlace: format.interlace === true })), file, label);
      const still = png.decode(file);
      assert.deepStrictEqual(still.animation, { frames: 5, loops: 7 }, label);
      assert.deepStrictEqual(still.data, base, `${label}: the default image is the first frame`);

      const composed = png.decodeFrames(file, { compose: true });
      assert.strictEqual(composed.defaultImageIsFrame, true);
      assert.strictEqual(composed.loops, 7);
      assert.deepStrictEqual(composed.frames.map((f) => f.delay), [0, 40, 20, 120, 160], label);
      assert.deepStrictEqual(composed.frames.map((f) => f.delayDenominator), [25, 25, 0, 25, 25], label);
      composed.frames.forEach((frame, i) => {
        assert.deepStrictEqual(frame.image.data, asRgba(format, W, H, canvases[i]), `${label}: canvas ${i}`);
      });
      if (optimize) {
        assert.deepStrictEqual(composed.frames.slice(1).map((f) => [f.y, f.height]), [[1, 2], [2, 2], [3, 2], [0, 1]], label);
      } else {
        png.decodeFrames(file).frames.forEach((frame, i) => {
          assert.deepStrictEqual(frame.image.data, canvases[i], `${label}: raw frame ${i}`);
        });
      }
      const streamed = [...png.iterateFrames(file, { compose: true })].map((f) => f.image.data);
      assert.deepStrictEqual(streamed, composed.frames.map((f) => f.image.data), label);
      const streamedAsync = [];
      for await (const frame of png.iterateFramesAsync(file, { compose: true })) streamedAsync.push(frame.image.data);
      assert.deepStrictEqual(streamedAsync, streamed, label);
      assert.deepStrictEqual((await png.decodeFramesAsync(file, { compose: true })).frames.map((f) => f.image.data), streamed);
    }
  }
});

// The frames of the composition table: a 6 x 5 RGBA canvas, translucent and
// opaque pixels, regions at the edges.
function regionFrame(x, y, width, height, seed, extra = {}) {
  const data = pattern(width * height * 4, seed);
  for (let i = 3; i < data.length; i += 4) data[i] = [0, 255, 128, 40][(i >> 2) % 4];
  return { x, y, width, height, data, delay: 10, ...extra };
}

const COMPOSITIONS = [
  { name: 'source, none', frames: [regionFrame(0, 0, 6, 5, 1), regionFrame(1, 1, 3, 2, 2)] },
  { name: 'over, none', frames: [regionFrame(0, 0, 6, 5, 1), regionFrame(2, 0, 4, 5, 3, { blend: 'over' }), regionFrame(0, 4, 6, 1, 4, { blend: 'over' })] },
  { name: 'background disposal', frames: [regionFrame(0, 0, 6, 5, 1, { dispose: 'background' }), regionFrame(5, 4, 1, 1, 5, { dispose: 'background' }), regionFrame(0, 0, 2, 2, 6, { blend: 'over' })] },
  { name: 'previous disposal', frames: [regionFrame(0, 0, 6, 5, 1), regionFrame(1, 1, 4, 3, 7, { dispose: 'previous' }), regionFrame(3, 2, 3, 3, 8, { blend: 'over', dispose: 'previous' }), regionFrame(0, 0, 1, 5, 9)] },
];

// upng-js blends in floating point and cuts to integers where this module
// rounds: colour may differ by one where a translucent pixel was blended. A
// pixel left fully transparent by blending may keep its colour here and be
// black there; either is the same transparent pixel.
function assertClose(actual, expected, label) {
  assert.strictEqual(actual.length, expected.length, label);
  for (let i = 0; i < actual.length; i++) {
    if (actual[i | 3] === 0 && expected[i | 3] === 0) continue;
    if (Math.abs(actual[i] - expected[i]) > 1) assert.fail(`${label}: byte ${i} is ${actual[i]}, upng-js has ${expected[i]}`);
  }
}

function scaleUp(rgba, width, height, by) {
  const out = Buffer.alloc(rgba.length * by * by);
  for (let y = 0; y < height * by; y++) {
    for (let x = 0; x < width * by; x++) {
      rgba.copy(out, (y * width * by + x) * 4, (Math.floor(y / by) * width + Math.floor(x / by)) * 4, (Math.floor(y / by) * width + Math.floor(x / by)) * 4 + 4);
    }
  }
  return out;
}

test('composition matches upng-js on files either side wrote', () => {
  for (const { name, frames } of COMPOSITIONS) {
    const ours = png.encodeAnimation({ width: 6, height: 5, frames });
    const theirs = UPNG.toRGBA8(UPNG.decode(ours)).map((b) => Buffer.from(b));
    png.decodeFrames(ours, { compose: true }).frames.forEach((frame, i) => assertClose(frame.image.data, theirs[i], `${name}: frame ${i}`));

    // upng-js's encoder picks its own regions, dispose and blend ops. It
    // sizes its output by the pixels, which random pixels this few overflow
    // (it drops what does not fit, IEND too): the canvases scaled up by 4.
    const canvases = png.decodeFrames(ours, { compose: true }).frames.map((f) => scaleUp(f.image.data, 6, 5, 4));
    const file = Buffer.from(UPNG.encode(canvases.map((c) => c.buffer.slice(c.byteOffset, c.byteOffset + c.length)), 24, 20, 0, canvases.map(() => 10)));
    const mine = png.decodeFrames(file, { compose: true });
    assert.strictEqual(mine.frames.length, canvases.length);
    const expected = UPNG.toRGBA8(UPNG.decode(file)).map((b) => Buffer.from(b));
    mine.frames.forEach((frame, i) => assertClose(frame.image.data, expected[i], `${name}, upng-js's file: frame ${i}`));
  }
});

test('previous restores the canvas as it was before the frame, after an earlier background disposal', () => {
  // upng-js restores the output of the frame before instead (the pixels that
  // frame 1 cleared come back); the format says the canvas before frame 2.
  const red = Buffer.from([255, 0, 0, 255]);
  const file = png.encodeAnimation({
    width: 2,
    height: 1,
    frames: [
      { data: Buffer.concat([red, red]) },
      { x: 1, width: 1, height: 1, data: Buffer.from([0, 255, 0, 255]), dispose: 'background' },
      { x: 0, width: 1, height: 1, data: Buffer.from([0, 0, 255, 255]), dispose: 'previous' },
      { x: 0, width: 1, height: 1, data: Buffer.from([9, 9, 9, 0]), blend: 'over', dispose: 'previous' },
    ],
  });
  const canvases = png.decodeFrames(file, { compose: true }).frames.map((f) => [...f.image.data]);
  assert.deepStrictEqual(canvases, [
    [255, 0, 0, 255, 255, 0, 0, 255],
    [255, 0, 0, 255, 0, 255, 0, 255],
    [0, 0, 255, 255, 0, 0, 0, 0],
    [255, 0, 0, 255, 0, 0, 0, 0],
  ]);
  // A first frame with previous is disposed as background.
  const first = png.encodeAnimation({ width: 1, height: 1, defaultImage: { data: red }, frames: [{ data: red, dispose: 'previous' }, { data: Buffer.from([0, 0, 0, 0]), blend: 'over' }] });
  assert.deepStrictEqual(png.decodeFrames(first, { compose: true }).frames.map((f) => [...f.image.data]), [[255, 0, 0, 255], [0, 0, 0, 0]]);
});

test('a default image that is not a frame', () => {
  const still = pattern(4 * 3 * 3, 40);
  const frames = [pattern(4 * 3 * 3, 41), pattern(4 * 3 * 3, 42)].map((data) => ({ data, delay: 100 }));
  const file = png.encodeAnimation({ width: 4, height: 3, colorType: 'rgb', defaultImage: { data: still }, frames });
  assert.deepStrictEqual(png.decode(file).data, still);
  assert.deepStrictEqual(png.decode(file).animation, { frames: 2, loops: 0 });
  const decoded = png.decodeFrames(file);
  assert.strictEqual(decoded.defaultImageIsFrame, false);
  assert.deepStrictEqual(decoded.frames.map((f) => [f.isDefaultImage, f.image.data]), frames.map((f) => [false, f.data]));
  const types = readChunks(file).map((c) => c.type);
  assert.deepStrictEqual(types.slice(0, 3), ['IHDR', 'acTL', 'IDAT']);
});

// The format's composition, written out from the raw frames of an RGBA file
// (8 or 16 bits): over a translucent canvas a colour is (s f + d b) / (f + b)
// with f the frame's alpha and b what shows of the canvas, rounded.
function composeReference(file) {
  const raw = png.decodeFrames(file);
  const wide = raw.bitDepth === 16;
  const size = wide ? 2 : 1;
  const max = wide ? 65535 : 255;
  const get = (buf, at) => (wide ? buf.readUInt16BE(at) : buf[at]);
  const put = (buf, at, value) => (wide ? buf.writeUInt16BE(value, at) : (buf[at] = value));
  let canvas = Buffer.alloc(raw.width * raw.height * 4 * size);
  return raw.frames.map((frame, i) => {
    const before = Buffer.from(canvas);
    for (let y = 0; y < frame.height; y++) {
      for (let x = 0; x < frame.width; x++) {
        const from = (y * frame.width + x) * 4 * size;
        const to = ((frame.y + y) * raw.width + frame.x + x) * 4 * size;
        const s = frame.image.data;
        const alpha = get(s, from + 3 * size);
        if (frame.blend === 'source' || alpha === max) {
          s.copy(canvas, to, from, from + 4 * size);
        } else if (alpha > 0) {
          const f = alpha / max;
          const b = (get(canvas, to + 3 * size) / max) * (1 - f);
          for (let c = 0; c < 3; c++) {
            put(canvas, to + c * size, Math.round((get(s, from + c * size) * f + get(canvas, to + c * size) * b) / (f + b)));
          }
          put(canvas, to + 3 * size, Math.round((f + b) * max));
        }
      }
    }
    const shown = Buffer.from(canvas);
    const dispose = i === 0 && frame.dispose === 'previous' ? 'background' : frame.dispose;
    if (dispose === 'previous') canvas = before;
    if (dispose === 'background') {
      for (let y = 0; y < frame.height; y++) {
        const at = ((frame.y + y) * raw.width + frame.x) * 4 * size;
        canvas.fill(0, at, at + frame.width * 4 * size);
      }
    }
    return shown;
  });
}

test('composition follows the rules on every route: the array, the iterators, the native key by windows and from a start', async () => {
  const wideFrames = COMPOSITIONS[3].frames.map((f) => {
    const data = Buffer.alloc(f.data.length * 2);
    for (let i = 0; i < f.data.length; i++) data.writeUInt16BE(f.data[i] * 257 + (i % 3 === 1 && f.data[i] % 255 ? 77 : 0), 2 * i);
    return { ...f, data };
  });
  const files = [
    ...COMPOSITIONS.map(({ name, frames }) => [name, png.encodeAnimation({ width: 6, height: 5, frames })]),
    ['16-bit, previous disposal', png.encodeAnimation({ width: 6, height: 5, bitDepth: 16, frames: wideFrames })],
  ];
  for (const [name, file] of files) {
    const expected = composeReference(file);
    const frames = (list) => list.map((f) => f.image.data);
    assert.deepStrictEqual(frames(png.decodeFrames(file, { compose: true }).frames), expected, name);
    assert.deepStrictEqual(frames((await png.decodeFramesAsync(file, { compose: true })).frames), expected, name);
    assert.deepStrictEqual(frames([...png.iterateFrames(file, { compose: true })]), expected, name);
    const stepped = [];
    for await (const frame of png.iterateFramesAsync(file, { compose: true })) stepped.push(frame.image.data);
    assert.deepStrictEqual(stepped, expected, name);
    // From a start without a canvas: the frames before are drawn again.
    for (let k = 0; k < expected.length; k++) {
      assert.deepStrictEqual(png.__native_decode_frames(file, { compose: true, start: k, count: 1 }).frames[0].data, expected[k], `${name}: from ${k}`);
    }
    // By windows, each call carrying the canvas, which it updates in place
    // and hands back; the call that returns the last frame hands none.
    for (const async of [false, true]) {
      const call = async
        ? (options) => new Promise((resolve, reject) => png.__native_decode_frames_async(file, options, (err, raw) => (err ? reject(err) : resolve(raw))))
        : (options) => png.__native_decode_frames(file, options);
      const got = [];
      let canvas;
      let resume;
      for (let start = 0; ; start += 2) {
        const raw = await call({ compose: true, start, count: 2, canvas, resume });
        got.push(...raw.frames.map((f) => f.data));
        if (!raw.resume) {
          assert.strictEqual(raw.canvas, null, name);
          break;
        }
        if (canvas) assert.strictEqual(raw.canvas, canvas, `${name}: the same canvas`);
        canvas = raw.canvas;
        resume = raw.resume;
      }
      assert.deepStrictEqual(got, expected, `${name}: windows, async ${async}`);
    }
  }
});


// A valid animation to break: a default frame and two more, 4 x 4 RGBA.
function validFile() {
  const frame = (x, y, w, h, seed) => ({ x, y, width: w, height: h, data: pattern(w * h * 4, seed) });
  return png.encodeAnimation({ width: 4, height: 4, frames: [frame(0, 0, 4, 4, 1), frame(1, 1, 2, 2, 2), frame(0, 2, 4, 2, 3)] }, { level: 0 });
}

function edit(change) {
  const chunks = readChunks(validFile()).map(({ type, data }) => ({ type, data: Buffer.from(data) }));
  return build(change(chunks) || chunks);
}
const at = (chunks, type, n = 0) => chunks.filter((c) => c.type === type)[n];
const index = (chunks, type, n = 0) => chunks.indexOf(at(chunks, type, n));

const REFUSALS = [
  ['a gap in the sequence numbers', (c) => { at(c, 'fdAT', 1).data.writeUInt32BE(9, 0); }, /sequence numbers/],
  ['sequence numbers not from 0', (c) => { at(c, 'fcTL').data.writeUInt32BE(1, 0); }, /sequence numbers/],
  ['a region past the canvas', (c) => { at(c, 'fcTL', 1).data.writeUInt32BE(3, 12); }, /region/],
  ['a region past 2^32', (c) => { at(c, 'fcTL', 1).data.writeUInt32BE(0xfffffffe, 16); }, /region/],
  ['a zero-width region', (c) => { at(c, 'fcTL', 2).data.writeUInt32BE(0, 4); }, /region/],
  ['dispose op 3', (c) => { at(c, 'fcTL', 1).data[24] = 3; }, /dispose op/],
  ['blend op 2', (c) => { at(c, 'fcTL', 2).data[25] = 2; }, /blend op/],
  ['num_frames above the frames present', (c) => { at(c, 'acTL').data.writeUInt32BE(4, 0); }, /number of frames/],
  ['num_frames of 2^31', (c) => { at(c, 'acTL').data.writeUInt32BE(2 ** 31, 0); }, /invalid acTL/],
  ['num_frames of 2^31 - 1', (c) => { at(c, 'acTL').data.writeUInt32BE(2 ** 31 - 1, 0); }, /number of frames/],
  ['0 frames', (c) => { at(c, 'acTL').data.writeUInt32BE(0, 0); }, /invalid acTL/],
  ['a second acTL', (c) => { c.splice(2, 0, { type: 'acTL', data: Buffer.from(at(c, 'acTL').data) }); }, /second acTL/],
  ['the default fcTL smaller than the canvas', (c) => { at(c, 'fcTL').data.writeUInt32BE(3, 4); }, /whole canvas/],
  ['the first fcTL after IDAT when the default image is a frame', (c) => {
    // acTL still counts 3, but the default image no longer is a frame.
    const first = c.splice(index(c, 'fcTL'), 1)[0];
    c.splice(index(c, 'IEND'), 0, first);
  }, /sequence numbers|number of frames|fcTL/],
  ['an fcTL without fdAT', (c) => { c.splice(index(c, 'fdAT', 0), 1); }, /no fdAT|sequence numbers/],
  ['an fdAT shorter than its sequence number', (c) => { at(c, 'fdAT').data = Buffer.alloc(3); }, /fdAT/],
  ['a CRC error in an fdAT', null, /CRC/],
  ['acTL after the image data', (c) => { const a = c.splice(index(c, 'acTL'), 1)[0]; c.splice(index(c, 'IEND'), 0, a); }, /acTL chunk after|before acTL/],
  ['a chunk running past the end', null, /runs past the end/],
];

test('the sequence rules: each broken file decodes as its still image with a warning, decodeFrames refuses it', () => {
  const good = png.decode(validFile());
  for (const [name, change, reason] of REFUSALS) {
    let file;
    if (name === 'a CRC error in an fdAT') {
      file = validFile();
      const chunks = readChunks(file);
      const fdat = chunks.find((c) => c.type === 'fdAT');
      file[fdat.data.byteOffset - file.byteOffset + 5] ^= 1;
    } else if (name === 'a chunk running past the end') {
      const whole = validFile();
      file = whole.subarray(0, whole.length - 20);
    } else {
      file = edit(change);
    }
    assert.throws(() => png.decodeFrames(file), (err) => {
      assert.strictEqual(err.name, 'PngError', name);
      assert.strictEqual(err.code, 'ERR_PNG_APNG', name);
      assert.match(err.reason, reason, name);
      return true;
    }, name);
    const still = png.decode(file);
    assert.deepStrictEqual(still.data, good.data, name);
    assert.strictEqual(still.animation, null, name);
    if (name !== 'acTL after the image data') {
      assert.ok(still.warnings.some((w) => w.startsWith('acTL: animation ignored: ')), `${name}: ${still.warnings}`);
    }
  }
  assert.throws(() => png.decodeFrames(png.encode({ width: 1, height: 1, data: Buffer.alloc(3) })), { code: 'ERR_PNG_APNG', reason: /not an animated PNG/ });
  assert.throws(() => png.decodeFrames(Buffer.from('not a png')), { code: 'ERR_PNG_SIGNATURE' });
});

test('an fcTL before acTL still plays: the frames are those of the file in order, as upng-js sees them', () => {
  const file = edit((c) => {
    const control = c.splice(index(c, 'fcTL'), 1)[0];
    c.splice(index(c, 'acTL'), 0, control);
  });
  const chunks = readChunks(file).map((c) => c.type);
  assert.ok(chunks.indexOf('fcTL') < chunks.indexOf('acTL'));
  const mine = png.decodeFrames(file, { compose: true }).frames.map((f) => f.image.data);
  assert.deepStrictEqual(mine, png.decodeFrames(validFile(), { compose: true }).frames.map((f) => f.image.data));
  const theirs = UPNG.toRGBA8(UPNG.decode(file)).map((b) => Buffer.from(b));
  assert.strictEqual(theirs.length, mine.length);
  mine.forEach((frame, i) => assertClose(frame, theirs[i], `frame ${i}`));
  for (const engine of ['fast', 'libpng']) {
    const still = png.decode(file, { engine });
    assert.deepStrictEqual(still.animation, { frames: 3, loops: 0 }, engine);
    assert.deepStrictEqual(still.warnings, [], engine);
  }
});

test('size caps: a small file cannot make the frames take gigabytes', () => {
  // acTL claims 2^31 - 1 frames; 2,000 fcTL + fdAT pairs of a 1 x 1 frame
  // follow on a 16384 x 16384 canvas: 1 GiB a composed frame.
  const child = runChild(`
    const assert = require('assert');
    const png = require('./');
    const { readChunks } = require('./test/helpers/png-chunks');
    const small = png.encodeAnimation({ width: 16384, height: 16384, colorType: 'gray', bitDepth: 1,
      defaultImage: { data: Buffer.alloc(2048 * 16384) }, frames: [{ x: 5, y: 5, width: 1, height: 1, data: Buffer.alloc(1) }] });
    const chunks = readChunks(small);
    const fcTL = chunks.find((c) => c.type === 'fcTL').data;
    const fdAT = chunks.find((c) => c.type === 'fdAT').data;
    const out = [];
    for (let i = 0; i < 2000; i++) {
      const control = Buffer.from(fcTL); control.writeUInt32BE(2 * i, 0);
      const data = Buffer.from(fdAT); data.writeUInt32BE(2 * i + 1, 0);
      out.push({ type: 'fcTL', data: control }, { type: 'fdAT', data });
    }
    const acTL = Buffer.alloc(8); acTL.writeUInt32BE(2000, 0);
    const lie = Buffer.from(acTL); lie.writeUInt32BE(2 ** 31 - 1, 0);
    const build = ${build.toString()};
    const { SIGNATURE, crc32 } = require('./test/helpers/png-builder');
    const head = chunks.filter((c) => c.type !== 'acTL' && c.type !== 'fcTL' && c.type !== 'fdAT' && c.type !== 'IEND');
    const file = (count) => build([head[0], { type: 'acTL', data: count }, ...head.slice(1), ...out, { type: 'IEND', data: Buffer.alloc(0) }]);
    const rss = () => process.memoryUsage().rss;
    const before = rss();
    assert.throws(() => png.decodeFrames(file(lie)), { code: 'ERR_PNG_APNG' });
    const claimed = file(acTL);
    assert.throws(() => png.decodeFrames(claimed, { compose: true }), { code: 'ERR_PNG_TOO_LARGE' });
    const raw = png.decodeFrames(claimed);
    assert.strictEqual(raw.frames.length, 2000);
    assert.ok(rss() - before < 200 * 2 ** 20, 'resident memory grew by ' + (rss() - before));
    console.log('ok', claimed.length < 200000);
  `, { args: ['--expose-gc'] });
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, 'ok true\n');
});

test('the array form holds all frames within 1073741823 bytes; the iterator streams them', () => {
  // 17 composed frames of 4096 x 4096 RGBA: 1.07 GB together, 64 MiB each.
  const file = png.encodeAnimation({
    width: 4096, height: 4096, colorType: 'gray', bitDepth: 1, defaultImage: { data: Buffer.alloc(512 * 4096) },
    frames: Array.from({ length: 17 }, (_, i) => ({ x: i, width: 1, height: 1, data: Buffer.from([0x80]) })),
  });
  assert.throws(() => png.decodeFrames(file, { compose: true }), { code: 'ERR_PNG_TOO_LARGE' });
  const iterator = png.iterateFrames(file, { compose: true });
  for (let i = 0; i < 3; i++) {
    const { value } = iterator.next();
    assert.strictEqual(value.index, i);
    assert.strictEqual(value.image.data.length, 4096 * 4096 * 4);
    // White pixels for frames 0 to i, opaque over the transparent canvas.
    assert.deepStrictEqual([...value.image.data.subarray(0, 16)], [255, 255, 255, 255, ...(i >= 1 ? [255, 255, 255, 255] : [0, 0, 0, 0]), ...(i >= 2 ? [255, 255, 255, 255] : [0, 0, 0, 0]), 0, 0, 0, 0]);
  }
  iterator.return();
});

test('iterateFrames carries its position from step to step: linear in the frames, the same frames, a bad position refused', () => {
  // The same frames as decodeFrames, raw and composed, in every format
  // (PLTE and tRNS are carried with the position).
  for (const format of FORMATS) {
    const frames = [1, 2, 3].map((seed) => ({ data: rows(format, 5, 4, seed), delay: seed }));
    const file = png.encodeAnimation({ width: 5, height: 4, frames, ...formatOf(format) }, { interlace: format.interlace === true });
    for (const compose of [false, true]) {
      const all = png.decodeFrames(file, { compose }).frames;
      const stepped = [...png.iterateFrames(file, { compose })];
      assert.deepStrictEqual(stepped.map((f) => f.image), all.map((f) => f.image), `${format.name}, compose ${compose}`);
    }
  }

  // 8,000 frames. A walk of the whole file per step took 135 times as long
  // as decodeFrames; carried on, it takes about 2 to 3 times.
  const many = png.encodeAnimation({
    width: 4, height: 4, colorType: 'rgba',
    frames: Array.from({ length: 8000 }, (_, i) => ({ data: Buffer.alloc(64, i & 0xff) })),
  });
  const time = (run) => {
    let best = Infinity;
    for (let round = 0; round < 3; round++) {
      const start = process.hrtime.bigint();
      run();
      best = Math.min(best, Number(process.hrtime.bigint() - start));
    }
    return best;
  };
  const whole = time(() => png.decodeFrames(many));
  let count = 0;
  const stepped = time(() => { count = 0; for (const frame of png.iterateFrames(many)) count += frame.image.data.length > 0; });
  assert.strictEqual(count, 8000);
  assert.ok(stepped < 10 * whole, `iterateFrames took ${(stepped / whole).toFixed(1)} times as long as decodeFrames`);

  // A position that does not fit the file is refused, whoever passes it,
  // and so is one naming another frame's fcTL (which would give that frame
  // under the index asked for) or one this process did not give out.
  const file = validFile();
  const first = png.__native_decode_frames(file, { start: 0, count: 1 });
  const good = first.resume;
  const later = png.__native_decode_frames(file, { start: 0, count: 2 }).resume;
  assert.strictEqual(good.frame, 1);
  assert.strictEqual(later.frame, 2);
  assert.strictEqual(png.__native_decode_frames(file, { start: 1, count: 1, resume: good }).frames[0].index, 1);
  for (const resume of [
    { ...good, offset: good.offset + 1 }, { ...good, offset: file.length - 4 }, { ...good, offset: 2 ** 53 - 1 },
    { ...good, acTL: good.offset }, { ...good, acTL: 0 }, { ...good, palette: good.acTL }, { ...good, transparency: 8 },
    { ...good, sequence: good.sequence + 1 }, { ...good, frame: 2 ** 32 - 1 },
    { ...good, offset: later.offset, sequence: later.sequence }, { ...later, frame: 1 }, { ...good, check: later.check },
    { ...good, check: (good.check + 1) % 2 ** 53 }, { ...good, defaultIsFrame: !good.defaultIsFrame },
  ]) {
    assert.throws(() => png.__native_decode_frames(file, { start: 1, count: 1, resume }),
      { code: 'ERR_PNG_APNG', message: /position to resume from/ }, JSON.stringify(resume));
  }
  assert.throws(() => png.__native_decode_frames(file, { start: 2, count: 1, resume: good }), { code: 'ERR_PNG_APNG' });
  for (const resume of [{ ...good, offset: -1 }, { ...good, acTL: '8' }, { ...good, frame: 1.5 }, { ...good, sequence: 2 ** 32 }, { ...good, check: undefined }, 7]) {
    assert.throws(() => png.__native_decode_frames(file, { start: 1, resume }), { name: 'TypeError', message: /options\.resume/ });
  }

  // The file changed between steps: each step checks the CRCs of the chunks
  // it walks, so a frame broken after the first step fails when it is reached.
  const changing = validFile();
  const steps = png.iterateFrames(changing);
  assert.strictEqual(steps.next().value.index, 0);
  const fdats = readChunks(changing).filter((c) => c.type === 'fdAT');
  changing[fdats[1].data.byteOffset - changing.byteOffset + 5] ^= 1;
  assert.strictEqual(steps.next().value.index, 1);
  assert.throws(() => steps.next(), { code: 'ERR_PNG_APNG', reason: /CRC/ });
});

test('encodeAnimation refuses what it cannot write', () => {
  const data = Buffer.alloc(16);
  const cases = [
    [{ width: 2, height: 2, frames: [] }, { code: 'ERR_INVALID_ARG_VALUE' }],
    [{ width: 2, height: 2, frames: [{ data: Buffer.alloc(8), x: 1 }] }, { code: 'ERR_INVALID_ARG_VALUE', message: /whole canvas/ }],
    [{ width: 2, height: 2, frames: [{ data }, { data, x: 2 }] }, { code: 'ERR_OUT_OF_RANGE' }],
    [{ width: 2, height: 2, frames: [{ data }, { data: Buffer.alloc(4), width: 1, height: 1, x: 1, y: 1, dispose: 'keep' }] }, { code: 'ERR_INVALID_ARG_VALUE' }],
    [{ width: 2, height: 2, colorType: 'rgba', frames: [{ data: Buffer.alloc(15) }] }, { code: 'ERR_OUT_OF_RANGE' }],
    [{ width: 2, height: 2, frames: [{ data, delay: -1 }] }, { code: 'ERR_INVALID_ARG_VALUE' }],
    [{ width: 2, height: 2, loops: 2 ** 31, frames: [{ data }] }, { code: 'ERR_OUT_OF_RANGE' }],
    [{ width: 2, height: 2, colorType: 'palette', bitDepth: 8, palette: [[0, 0, 0]], frames: [{ data: Buffer.from([0, 0, 0, 0]) }, { data: Buffer.from([1]), width: 1, height: 1 }] }, { code: 'ERR_INVALID_ARG_VALUE', message: /palette index/ }],
  ];
  for (const [animation, expected] of cases) assert.throws(() => png.encodeAnimation(animation), expected, JSON.stringify(animation).slice(0, 80));
  assert.throws(() => png.encodeAnimation({ width: 2, height: 2, frames: [{ data }, { data, x: 1, width: 1 }] }, { optimize: true }), { code: 'ERR_OUT_OF_RANGE' });
  assert.throws(() => png.decodeFrames('x'), { code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => png.decodeFrames(validFile(), { compose: 1 }), { code: 'ERR_INVALID_ARG_TYPE' });
  // The native entries take any value without crashing.
  for (const value of [undefined, null, 1, 'x', {}, [], { width: 1, height: 1 }]) {
    assert.throws(() => png.__native_encode_animation(value, [{}]));
    assert.throws(() => png.__native_encode_animation({ width: 1, height: 1 }, value));
    assert.throws(() => png.__native_decode_frames(validFile(), { start: value === undefined ? -1 : value, canvas: 1 }));
  }
  assert.throws(() => png.__native_decode_frames(validFile(), { compose: true, start: 1, canvas: Buffer.alloc(3) }), { code: 'ERR_PNG_APNG' });
});

test('cICP, mDCV, cLLI and eXIf round trip through decode, readHeader and encode', () => {
  const chunks = {
    cicp: { colorPrimaries: 9, transferFunction: 16, matrixCoefficients: 0, videoFullRange: 1 },
    mdcv: { red: [0.708, 0.292], green: [0.17, 0.797], blue: [0.131, 0.046], whitePoint: [0.3127, 0.329], maxLuminance: 1000, minLuminance: 0.0001 },
    clli: { maxCll: 1000, maxFall: 400.5 },
    exif: Buffer.from('MM\0*\0\0\0\x08\0\0'),
  };
  for (const image of [
    { width: 3, height: 2, data: pattern(24, 1), ...chunks },
    { width: 3, height: 2, colorType: 'palette', bitDepth: 4, palette: [[1, 2, 3], [4, 5, 6]], data: Buffer.alloc(4), ...chunks },
  ]) {
    const file = png.encode(image);
    const types = readChunks(file).map((c) => c.type);
    assert.ok(types.indexOf('cICP') < types.indexOf('IDAT') && types.indexOf('mDCV') < types.indexOf('IDAT'));
    if (types.includes('PLTE')) assert.ok(types.indexOf('mDCV') < types.indexOf('PLTE') && types.indexOf('cICP') < types.indexOf('PLTE'));
    assert.ok(types.indexOf('cLLI') < types.indexOf('IDAT') && types.indexOf('eXIf') < types.indexOf('IDAT'));
    for (const decoded of [png.decode(file), png.readHeader(file)]) {
      for (const key of Object.keys(chunks)) assert.deepStrictEqual(decoded[key], chunks[key], key);
      assert.deepStrictEqual(decoded.warnings, []);
    }
    assert.deepStrictEqual(png.encode(png.decode(file)), file);
  }
  const plain = png.decode(png.encode({ width: 1, height: 1, data: Buffer.alloc(3) }));
  assert.deepStrictEqual([plain.cicp, plain.mdcv, plain.clli, plain.exif, plain.animation], [null, null, null, null, null]);
  assert.throws(() => png.encode({ width: 1, height: 1, data: Buffer.alloc(3), exif: Buffer.from('XX') }), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.throws(() => png.encode({ width: 1, height: 1, data: Buffer.alloc(3), cicp: { ...chunks.cicp, matrixCoefficients: 1 } }), { code: 'ERR_OUT_OF_RANGE' });
});

test('the chunks\' ordering and length rules on reading', () => {
  const file = png.encode({ width: 2, height: 1, colorType: 'palette', bitDepth: 8, palette: [[0, 0, 0]], data: Buffer.alloc(2) });
  const chunks = readChunks(file).map(({ type, data }) => ({ type, data: Buffer.from(data) }));
  const cicp = { type: 'cICP', data: Buffer.from([1, 13, 0, 1]) };
  const clli = { type: 'cLLI', data: Buffer.alloc(8, 1) };
  const cases = [
    ['cICP after PLTE', [chunks[0], chunks[1], cicp, ...chunks.slice(2)], 'cICP: after PLTE, skipped', 'cicp'],
    ['a second cLLI', [chunks[0], clli, { ...clli, data: Buffer.alloc(8, 2) }, ...chunks.slice(1)], 'cLLI: duplicate chunk, skipped', 'clli'],
    ['an mDCV of 23 bytes', [chunks[0], { type: 'mDCV', data: Buffer.alloc(23) }, ...chunks.slice(1)], 'mDCV: invalid length, skipped', null],
    ['cICP with matrix coefficients 1', [chunks[0], { type: 'cICP', data: Buffer.from([1, 13, 1, 1]) }, ...chunks.slice(1)], 'cICP: invalid value, skipped', null],
  ];
  for (const [name, list, warning, kept] of cases) {
    const decoded = png.decode(build(list));
    assert.deepStrictEqual(decoded.warnings, [warning], name);
    if (kept === 'clli') assert.deepStrictEqual(decoded.clli, { maxCll: 0x01010101 / 10000, maxFall: 0x01010101 / 10000 }, name);
    if (kept === 'cicp') assert.strictEqual(decoded.cicp, null, name);
  }
});

test('an animated file through the native keys decodes as its default image, exactly as before', () => {
  const still = pattern(5 * 4 * 4, 60);
  const animated = png.encodeAnimation({ width: 5, height: 4, frames: [{ data: still }, { data: pattern(4, 61), width: 1, height: 1, blend: 'over' }] });
  const plain = png.__native_encode(still, 5, 4, true, 6, 0);
  assert.strictEqual(png.__native_isPng(animated), true);
  const a = new png.__native_PngImage(animated);
  const b = new png.__native_PngImage(plain);
  for (const key of ['width', 'height', 'bitDepth', 'channels', 'colorType', 'interlaceType', 'rowBytes', 'gamma', 'palette']) {
    assert.deepStrictEqual(a[key], b[key], key);
  }
  assert.deepStrictEqual(a.data, b.data);
  const native = png.__native_decode(animated);
  assert.deepStrictEqual(native.data, still);
  assert.deepStrictEqual(native.animation, { frames: 2, loops: 0 });
});

test('worker threads: animation jobs of terminated workers and of the main thread', () => {
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const png = require('./');
    const frames = [{ data: Buffer.alloc(64 * 64 * 4, 9) }, { data: Buffer.alloc(16 * 4, 200), width: 4, height: 4, blend: 'over' }];
    const file = png.encodeAnimation({ width: 64, height: 64, frames });
    const source = \`
      const { parentPort } = require('worker_threads');
      const png = require(process.cwd());
      const file = png.encodeAnimation(\${JSON.stringify({ width: 8, height: 8 })} && { width: 8, height: 8, frames: [{ data: Buffer.alloc(256, 1) }] });
      for (let i = 0; i < 32; i++) {
        png.decodeFramesAsync(file, { compose: true }).then(() => parentPort.postMessage('called'));
        png.encodeAnimationAsync({ width: 8, height: 8, frames: [{ data: Buffer.alloc(256, i) }] });
      }
      parentPort.postMessage('queued');
    \`;
    let rounds = 0;
    function round() {
      if (rounds++ === 10) return console.log('ok');
      const worker = new Worker(source, { eval: true });
      const stop = (what) => {
        if (what !== (rounds % 2 ? 'queued' : 'called')) return;
        worker.off('message', stop);
        worker.terminate();
      };
      worker.on('message', stop);
      worker.on('exit', () => {
        png.decodeFramesAsync(file, { compose: true }).then((a) => { if (a.frames.length !== 2) process.exit(3); round(); });
      });
    }
    round();
  `);
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.signal, null);
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, 'ok\n');
});
