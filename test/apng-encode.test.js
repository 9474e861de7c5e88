'use strict';
// encodeAnimation's two engines: the fast engine's files carry the same
// chunks as libpng's (only the image data differs), every frame read back
// through libpng alone and through upng-js is the frame given, and the bytes
// do not depend on the threads or on the window of frames in flight.
const test = require('node:test');
const assert = require('node:assert');
const UPNG = require('upng-js');
const png = require('..');
const { readChunks } = require('./helpers/png-chunks');
const { SIGNATURE, crc32 } = require('./helpers/png-builder');

function pattern(length, seed) {
  const out = Buffer.alloc(length);
  let x = seed * 2654435761 + 1;
  for (let i = 0; i < length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    // Runs and noise, so that every filter and both kinds of deflate blocks appear.
    out[i] = (i >> 5) % 3 === 0 ? (i >> 7) & 0xff : x >>> 24;
  }
  return out;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// The default image and each frame of `file` as a still PNG of its own (IHDR
// of its size, the file's PLTE and tRNS, its data as IDAT), decoded by libpng.
function framesThroughLibpng(file) {
  const chunks = readChunks(file);
  const ihdr = chunks.find((c) => c.type === 'IHDR').data;
  const shared = chunks.filter((c) => c.type === 'PLTE' || c.type === 'tRNS').map((c) => chunk(c.type, c.data));
  const pictures = [];
  let control = null;
  for (const c of chunks) {
    if (c.type === 'IDAT') {
      if (pictures.length === 0) pictures.push({ width: ihdr.readUInt32BE(0), height: ihdr.readUInt32BE(4), data: [] });
      pictures[0].data.push(c.data);
    } else if (c.type === 'fcTL') {
      control = { width: c.data.readUInt32BE(4), height: c.data.readUInt32BE(8), data: [] };
    } else if (c.type === 'fdAT') {
      if (control) pictures.push(control);
      control = null;
      pictures[pictures.length - 1].data.push(c.data.subarray(4));
    }
  }
  return pictures.map(({ width, height, data }) => {
    const header = Buffer.from(ihdr);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    const still = Buffer.concat([SIGNATURE, chunk('IHDR', header), ...shared, chunk('IDAT', Buffer.concat(data)), chunk('IEND', Buffer.alloc(0))]);
    return png.decode(still, { engine: 'libpng' }).data;
  });
}

// The chunk types in order, with a run of IDAT or fdAT chunks as one entry,
// and every chunk's data but the image data and the sequence numbers (which
// count the fdAT chunks before).
function layoutOf(file) {
  const out = [];
  for (const c of readChunks(file)) {
    if (c.type === 'IDAT' || c.type === 'fdAT') {
      if (out[out.length - 1] !== c.type) out.push(c.type);
    } else {
      out.push(c.type, c.data.subarray(c.type === 'fcTL' ? 4 : 0).toString('hex'));
    }
  }
  return out;
}

// fcTL and fdAT sequence numbers, in file order.
function sequenceOf(file) {
  return readChunks(file).filter((c) => c.type === 'fcTL' || c.type === 'fdAT').map((c) => c.data.readUInt32BE(0));
}

const BYTES = { gray: 1, 'gray-alpha': 2, rgb: 3, rgba: 4, palette: 1 };

function frameRows(format, width, height, seed) {
  const rowBytes = Math.ceil((width * format.bitDepth * BYTES[format.colorType]) / 8);
  const data = pattern(rowBytes * height, seed);
  if (format.colorType === 'palette') for (let i = 0; i < data.length; i++) data[i] %= format.palette.length;
  return data;
}

const palette = Array.from({ length: 100 }, (_, i) => [i, 255 - i, (i * 7) & 255]);
const CASES = [
  { name: 'rgba 8, regions, text, zTXt, gAMA and a late chunk', width: 200, height: 150, format: { colorType: 'rgba', bitDepth: 8 },
    extra: { text: [{ keyword: 'Title', text: 'frames' }, { keyword: 'Long', text: 'z'.repeat(3000) }], gamma: 0.5,
      chunks: [{ type: 'teSt', data: Buffer.from('after'), position: 'afterIDAT' }] } },
  { name: 'rgb 16 with a default image and a colour key', width: 90, height: 70, format: { colorType: 'rgb', bitDepth: 16 },
    extra: { transparency: [1, 2, 3] }, defaultImage: true },
  { name: 'palette 8 with tRNS', width: 120, height: 40, format: { colorType: 'palette', bitDepth: 8, palette },
    extra: { transparency: [0, 50, 100] } },
  { name: 'gray 8, Adam7', width: 77, height: 65, format: { colorType: 'gray', bitDepth: 8 }, options: { interlace: true } },
  { name: 'rgba 8, level 0 and filter up', width: 64, height: 64, format: { colorType: 'rgba', bitDepth: 8 }, options: { level: 0, filter: 'up' } },
];

function animationOf(c) {
  const regions = [[0, 0, c.width, c.height], [3, 5, c.width - 10, c.height - 20], [0, c.height - 9, 17, 9], [c.width - 1, 0, 1, c.height]];
  const frames = regions.map(([x, y, width, height], i) => ({
    x, y, width, height, data: frameRows(c.format, width, height, i + 1), delay: 10 * i,
    dispose: ['none', 'background', 'previous', 'none'][i], blend: i === 3 ? 'over' : 'source',
  }));
  const animation = { width: c.width, height: c.height, loops: 3, frames, ...c.format, ...c.extra };
  if (c.defaultImage) animation.defaultImage = { data: frameRows(c.format, c.width, c.height, 99) };
  return animation;
}

test('both engines: the same chunks, the frames given back through libpng alone and upng-js, in order', async () => {
  for (const c of CASES) {
    const animation = animationOf(c);
    const fast = png.encodeAnimation(animation, { ...c.options, engine: 'fast' });
    const libpng = png.encodeAnimation(animation, { ...c.options, engine: 'libpng' });
    assert.deepStrictEqual(png.encodeAnimation(animation, c.options), fast, `${c.name}: fast is the default`);
    assert.deepStrictEqual(await png.encodeAnimationAsync(animation, { ...c.options, engine: 'fast' }), fast, c.name);
    assert.deepStrictEqual(layoutOf(fast), layoutOf(libpng), `${c.name}: chunks`);
    const sequence = sequenceOf(fast);
    assert.deepStrictEqual(sequence, sequence.map((_, i) => i), `${c.name}: sequence numbers`);

    const given = animation.frames.map((f) => f.data);
    const expected = c.defaultImage ? [animation.defaultImage.data, ...given] : given;
    assert.deepStrictEqual(framesThroughLibpng(fast), expected, `${c.name}: frames through libpng`);
    assert.deepStrictEqual(png.decodeFrames(fast).frames.map((f) => f.image.data), given, `${c.name}: decodeFrames`);
    const composed = png.decodeFrames(fast, { compose: true }).frames.map((f) => f.image.data);
    assert.deepStrictEqual(png.decodeFrames(libpng, { compose: true }).frames.map((f) => f.image.data), composed, c.name);
    // upng-js's own inflate and unfilter; its canvases blend in floating
    // point, so only frames drawn with source are compared whole, and it
    // misplaces interlaced frames smaller than the canvas (libpng's files too).
    if (c.format.bitDepth === 8 && !(c.options && c.options.interlace)) {
      const upng = UPNG.decode(fast);
      assert.strictEqual(upng.frames.length, given.length, c.name);
      const canvases = UPNG.toRGBA8(upng);
      assert.deepStrictEqual(Buffer.from(canvases[0]), composed[0], `${c.name}: upng-js's first canvas`);
      assert.deepStrictEqual(Buffer.from(canvases[1]), composed[1], `${c.name}: upng-js's second canvas`);
    }
  }
});

test('the bytes do not depend on the threads, the window of frames in flight, or the entry', async () => {
  // 300 small frames pass the pictures a window holds; 40 frames of 1 MiB its bytes.
  const small = { width: 9, height: 7, colorType: 'rgb', frames: Array.from({ length: 300 }, (_, i) => ({ data: pattern(9 * 7 * 3, i) })) };
  const large = { width: 1024, height: 256, colorType: 'rgba', frames: Array.from({ length: 40 }, (_, i) => ({ data: pattern(1024 * 256 * 4, i) })) };
  for (const animation of [small, large]) {
    const file = png.encodeAnimation(animation);
    assert.deepStrictEqual(await png.encodeAnimationAsync(animation), file);
    assert.deepStrictEqual(png.decodeFrames(file).frames.map((f) => f.image.data), animation.frames.map((f) => f.data));
    const sequence = sequenceOf(file);
    assert.deepStrictEqual(sequence, sequence.map((_, i) => i));
  }
});

test('the engine is chosen as encode chooses it, and premultiplied BGRA frames come out alike', () => {
  const frames = [{ data: pattern(8 * 6 * 4, 1) }, { data: pattern(4 * 3 * 4, 2), x: 2, y: 1, width: 4, height: 3, blend: 'over' }];
  const animation = { width: 8, height: 6, frames };
  // A zlib strategy is libpng's alone: it picks that engine, and the fast one refuses it.
  assert.deepStrictEqual(png.encodeAnimation(animation, { strategy: 'rle' }), png.encodeAnimation(animation, { strategy: 'rle', engine: 'libpng' }));
  assert.throws(() => png.encodeAnimation(animation, { strategy: 'rle', engine: 'fast' }), { code: 'ERR_INVALID_ARG_VALUE' });
  const premultiplied = { ...animation, premultiplied: true };
  const canvases = (options) => png.decodeFrames(png.encodeAnimation(premultiplied, options), { compose: true }).frames.map((f) => f.image.data);
  assert.deepStrictEqual(canvases({ engine: 'fast' }), canvases({ engine: 'libpng' }));
});
