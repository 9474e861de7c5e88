'use strict';
// Hostile arguments to every public function: sparse arrays whose length
// claims billions of entries, Buffers passed as options, getters that detach
// the pixels' ArrayBuffer after they were measured, values whose valueOf
// throws. Each is refused at once with a coded error, or done correctly.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { MessageChannel } = require('worker_threads');
const png = require('..');

const file = fs.readFileSync(path.join(__dirname, 'fixtures', 'pngsuite', 'basn0g08.png'));
const HUGE = 2 ** 32 - 1;

function detach(buffer) {
  const { port1 } = new MessageChannel();
  port1.postMessage(buffer, [buffer]);
  port1.close();
}

// A 16 x 16 RGBA image of 0x11 bytes over an ArrayBuffer of its own (one
// that can be detached).
function rgba(side = 16) {
  const data = new Uint8Array(side * side * 4).fill(0x11);
  return { width: side, height: side, colorType: 'rgba', bitDepth: 8, data };
}

// The image whose `palette` getter, which the operations and encode read
// after the pixels are measured, detaches them.
function detachingImage() {
  const image = rgba();
  Object.defineProperty(image, 'palette', { enumerable: true, get: () => { detach(image.data.buffer); return null; } });
  return image;
}

// A colour whose last entry detaches `image`'s pixels when it is read.
function detachingColor(image, values) {
  const color = values.slice();
  Object.defineProperty(color, values.length - 1, { get: () => { detach(image.data.buffer); return values[values.length - 1]; } });
  return color;
}

const sparse = (fill = {}) => Object.assign(new Array(HUGE), fill);
const throwing = { valueOf() { throw new Error('valueOf ran'); }, toString() { throw new Error('toString ran'); } };
const frame = () => ({ data: new Uint8Array(16 * 16 * 4) });
const animation = (extra) => ({ width: 16, height: 16, colorType: 'rgba', frames: [frame(), frame()], ...extra });
const apng = png.encodeAnimation(animation());

// [label, call]; call returns a value or a promise, and must throw or reject.
const REFUSED = [
  // Buffers as options
  ['decode, Buffer options', () => png.decode(file, Buffer.alloc(16))],
  ['decodeAsync, Buffer options', () => png.decodeAsync(file, Buffer.alloc(16))],
  ['readHeader, Buffer options', () => png.readHeader(file, Buffer.alloc(16))],
  ['encode, Buffer options', () => png.encode(rgba(), Buffer.alloc(16))],
  ['encodeAsync, Buffer options', () => png.encodeAsync(rgba(), Buffer.alloc(16))],
  ['crop, Buffer options', () => png.crop(rgba(), Buffer.alloc(16))],
  ['canvas, Buffer options', () => png.canvas(rgba(), Buffer.alloc(16))],
  ['extend, Buffer options', () => png.extend(rgba(), new Uint8Array(16))],
  ['fill, Buffer options', () => png.fill(rgba(), Buffer.alloc(16))],
  ['copy, Buffer options', () => png.copy(rgba(), rgba(), Buffer.alloc(16))],
  ['decodeFrames, Buffer options', () => png.decodeFrames(apng, Buffer.alloc(16))],
  ['decodeFramesAsync, Buffer options', () => png.decodeFramesAsync(apng, Buffer.alloc(16))],
  ['iterateFrames, Buffer options', () => png.iterateFrames(apng, Buffer.alloc(16))],
  ['iterateFramesAsync, Buffer options', () => png.iterateFramesAsync(apng, Buffer.alloc(16))],
  ['encodeAnimation, a 16 MiB Buffer as options', () => png.encodeAnimation(animation(), Buffer.alloc(16 << 20))],
  ['encodeAnimationAsync, Buffer options', () => png.encodeAnimationAsync(animation(), Buffer.alloc(16))],
  ['readFile, Buffer options', () => png.readFile(path.join(__dirname, 'fixtures', 'pngsuite', 'basn0g08.png'), Buffer.alloc(4))],
  ['isPng, a sparse array for bytes', () => png.isPng(sparse())],
  // sparse arrays that claim 2^32 - 1 entries
  ['canvas, sparse background', () => png.canvas(rgba(), { width: 4, height: 4, background: sparse() })],
  ['extend, sparse background', () => png.extend(rgba(), { top: 1, background: sparse({ 0: 1 }) })],
  ['fill, sparse color', () => png.fill(rgba(), { color: sparse() })],
  ['encode, sparse filter list', () => png.encode(rgba(), { filter: sparse({ 0: 'sub' }) })],
  ['encode, sparse text', () => png.encode({ ...rgba(), text: sparse() })],
  ['encode, text with a hole', () => png.encode({ ...rgba(), text: [, { keyword: 'a', text: 'b' }] })], // eslint-disable-line no-sparse-arrays
  ['encode, palette with a hole', () => png.encode({ ...rgba(), colorType: 'rgb', data: new Uint8Array(16 * 16 * 3), palette: [[1, 2, 3], , [4, 5, 6]] })], // eslint-disable-line no-sparse-arrays
  ['encode, background with a hole', () => png.encode({ ...rgba(), background: [1, , 3] })], // eslint-disable-line no-sparse-arrays
  ['encode, mdcv point with a hole', () => png.encode({ ...rgba(), mdcv: { red: [, 0.3], green: [0.3, 0.6], blue: [0.15, 0.06], whitePoint: [0.3127, 0.329], maxLuminance: 1000, minLuminance: 0.005 } })], // eslint-disable-line no-sparse-arrays
  ['crop, sparse chunks', () => png.crop({ ...rgba(), chunks: sparse({ 0: { type: 'prIv', data: Buffer.alloc(1) } }) }, {})],
  ['fill, sparse warnings', () => png.fill({ ...rgba(), warnings: sparse() }, { color: [1, 2, 3] })],
  ['encode, sparse chunks', () => png.encode({ ...rgba(), chunks: sparse({ 0: { type: 'prIv', data: Buffer.alloc(1), position: 'afterIDAT' } }) })],
  ['encode, sparse suggestedPalettes', () => png.encode({ ...rgba(), suggestedPalettes: sparse() })],
  ['encode, an sPLT with sparse entries', () => png.encode({ ...rgba(), suggestedPalettes: [{ name: 'p', sampleDepth: 8, entries: Object.assign(new Array(2 ** 28), { 0: [1, 2, 3, 4, 5] }) }] })],
  ['encode, significantBits with a hole', () => png.encode({ ...rgba(), significantBits: [8, , 8, 8] })], // eslint-disable-line no-sparse-arrays
  ['encode, chromaticities with a hole', () => png.encode({ ...rgba(), chromaticities: { whitePoint: [0.3127, 0.329], red: [, 0.33], green: [0.3, 0.6], blue: [0.15, 0.06] } })], // eslint-disable-line no-sparse-arrays
  ['optimize, Buffer options', () => png.optimize(file, Buffer.alloc(16))],
  ['optimizeAsync, Buffer options', () => png.optimizeAsync(file, Buffer.alloc(16))],
  ['optimize, sparse filters', () => png.optimize(file, { filters: sparse({ 0: 'sub' }) })],
  ['optimize, strip list with a hole', () => png.optimize(file, { strip: ['tEXt', , 'tIME'] })], // eslint-disable-line no-sparse-arrays
  ['optimize, sparse strip list', () => png.optimize(file, { strip: sparse({ 0: 'tEXt' }) })],
  ['decodeInto, Buffer options', () => png.decodeInto(file, Buffer.alloc(1 << 16), Buffer.alloc(16))],
  ['decodeInto, target detached by an option getter', () => {
    const target = new Uint8Array(1 << 16);
    return png.decodeInto(file, target, { get format() { detach(target.buffer); return 'raw'; } });
  }],
  ['decodeIntoAsync, target detached by an option getter', () => {
    const target = new Uint8Array(1 << 16);
    return png.decodeIntoAsync(file, target, { get engine() { detach(target.buffer); return 'fast'; } });
  }],
  ['encodeAnimation, sparse frames', () => png.encodeAnimation(animation({ frames: sparse({ 0: frame() }) }))],
  ['encodeAnimation, 2^31 - 1 frames, one given', () => png.encodeAnimation(animation({ frames: Object.assign(new Array(2 ** 31 - 1), { 0: frame() }) }))],
  // values whose valueOf throws, symbols, fake Dates
  ['encode, width with valueOf', () => png.encode({ ...rgba(), width: throwing })],
  ['encode, level with valueOf', () => png.encode(rgba(), { level: throwing })],
  ['encode, time made from Date.prototype', () => png.encode({ ...rgba(), time: Object.create(Date.prototype) })],
  ['crop, x with valueOf', () => png.crop(rgba(), { x: throwing })],
  ['canvas, width a symbol', () => png.canvas(rgba(), { width: Symbol('w'), height: 1 })],
  ['encodeAnimation, width with valueOf', () => png.encodeAnimation(animation({ width: throwing }))],
  ['encodeAnimation, width a symbol', () => png.encodeAnimation(animation({ width: Symbol('w') }))],
  ['encodeAnimation, height a string', () => png.encodeAnimation(animation({ height: '16' }))],
  ['encodeAnimation, loops with valueOf', () => png.encodeAnimation(animation({ loops: throwing }))],
  ['encodeAnimation, delay with valueOf', () => png.encodeAnimation(animation({ frames: [{ ...frame(), delay: throwing }] }))],
  ['writeFile, path with toString', () => png.writeFile(throwing, rgba())],
  // too large for the addon, as an argument error
  ['canvas, 1000000 x 1000000', () => png.canvas(rgba(), { width: 1000000, height: 1000000 })],
  ['extend past the pixel cap', () => png.extend(rgba(), { right: 999984, bottom: 999984 })],
  // getters that detach the pixels after they were measured
  ['crop, image getter detaches', () => png.crop(detachingImage(), {})],
  ['canvas, image getter detaches', () => png.canvas(detachingImage(), { width: 20, height: 20 })],
  ['extend, image getter detaches', () => png.extend(detachingImage(), { top: 2 })],
  ['fill, image getter detaches', () => png.fill(detachingImage(), { color: [1, 2, 3, 4] })],
  ['copy, source getter detaches', () => png.copy(detachingImage(), rgba(), {})],
  ['copy, target getter detaches', () => png.copy(rgba(), detachingImage(), {})],
  ['encode, image getter detaches', () => png.encode(detachingImage())],
  ['encodeAsync, image getter detaches', () => png.encodeAsync(detachingImage())],
  ['fill, colour entry detaches', () => { const image = rgba(); return png.fill(image, { color: detachingColor(image, [1, 2, 3, 4]) }); }],
  ['canvas, colour entry detaches', () => { const image = rgba(); return png.canvas(image, { width: 4, height: 4, background: detachingColor(image, [1, 2, 3]) }); }],
  ['encodeAnimation, delay getter detaches a frame', () => {
    const first = frame();
    const delay = { numerator: 1, get denominator() { detach(first.data.buffer); return 10; } };
    return png.encodeAnimation(animation({ frames: [{ ...first, delay }] }));
  }],
];

const CLASSES = [TypeError, RangeError, png.PngError];

function checkCoded(label, err) {
  assert.ok(CLASSES.some((c) => err instanceof c), `${label}: ${err && err.constructor.name}: ${err && err.message}`);
  assert.match(String(err.code), /^ERR_[A-Z_]+$/, `${label}: ${err.message}`);
  assert.doesNotMatch(err.message, /valueOf ran|toString ran/, label);
}

// The timeout catches a length walked entry by entry (minutes for 2^32).
test('hostile arguments are refused at once with a coded error', { timeout: 60000 }, async () => {
  for (const [label, call] of REFUSED) {
    let result;
    try {
      result = call();
    } catch (err) {
      checkCoded(label, err);
      continue;
    }
    assert.ok(result && typeof result.then === 'function', `${label}: returned instead of throwing`);
    await assert.rejects(result, (err) => {
      checkCoded(label, err);
      return true;
    });
  }
});

test('a detach in an options getter before the pixels are read is refused, and the decoders see what is left', async () => {
  // The options are read before the image, so a detach there leaves an image
  // with no pixels, refused as such.
  const image = rgba();
  assert.throws(() => png.crop(image, { get x() { detach(image.data.buffer); return 0; } }), { code: 'ERR_OUT_OF_RANGE' });
  // An input detached by an option getter decodes as the empty input it now is.
  const input = new Uint8Array(file);
  assert.throws(() => png.decode(input, { get format() { detach(input.buffer); return 'raw'; } }), { name: 'PngError' });
  // A crop never hands out memory it did not write: every byte is the source's.
  const out = png.crop(rgba(64), { x: 1, y: 1 });
  assert.ok(out.data.every((b) => b === 0x11));
});

test('a temporary name is never left behind by refused writeFile calls', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-hostile-'));
  await assert.rejects(png.writeFile(path.join(dir, 'a.png'), detachingImage()), { code: 'ERR_INVALID_ARG_VALUE' });
  await assert.rejects(png.writeFile(path.join(dir, 'a.png'), rgba(), Buffer.alloc(8)), { code: 'ERR_INVALID_ARG_TYPE' });
  assert.deepStrictEqual(fs.readdirSync(dir), []);
  fs.rmSync(dir, { recursive: true });
});
