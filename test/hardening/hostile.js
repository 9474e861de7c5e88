'use strict';
// Hostile files for the memory budget, built on demand (none is kept on
// disk): each is small, or compresses to little, and claims far more than it
// holds. Every builder returns a Buffer.
const { SIGNATURE, buildPng, chunk, ihdr, deflateZeros, uint16, uint32 } = require('../helpers/png-builder');
const zlib = require('zlib');
const { MAX_PALETTE_ENTRIES } = require('../../lib/chunks');

const EXIF = chunk('eXIf', Buffer.from('MM\0*\0\0\0\x08\0\0', 'latin1'));

// A 1-bit grey image of 999,999 x 8,589 pixels (1 GiB of rows, each ending
// in a partial byte) over 16 bytes of image data.
function rowClear({ exif = false } = {}) {
  return buildPng({
    width: 999999, height: 8589, bitDepth: 1, colorType: 0,
    idat: zlib.deflateSync(Buffer.alloc(4)),
    chunksBeforeIdat: exif ? [EXIF] : [],
  });
}

// An Adam7 image whose data holds its first pass alone: 32768 x 32767 grey
// pixels (1 GiB), of which the first pass is 4096 x 4096, in 16 KiB.
function adam7FirstPass({ exif = false } = {}) {
  return buildPng({
    width: 32768, height: 32767, bitDepth: 8, colorType: 0, interlace: 1,
    idat: deflateZeros(4096 * 4097),
    chunksBeforeIdat: exif ? [EXIF] : [],
  });
}

// A whole image at the size limit, all zeros, in about 2 MB: 16384 x 16383
// pixels of 16-bit RGBA (2 GiB of samples, 1 GiB as rgba8), or of 8-bit RGBA
// (1 GiB raw); Adam7 or not.
function zeros({ width = 16384, height = 16383, bitDepth, colorType = 6, interlace }) {
  const bytesPerPixel = (bitDepth / 8) * 4;
  let filtered = 0;
  if (interlace) {
    const starts = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];
    for (const [x0, y0, dx, dy] of starts) {
      const w = Math.ceil((width - x0) / dx);
      const h = Math.ceil((height - y0) / dy);
      if (w > 0 && h > 0) filtered += h * (w * bytesPerPixel + 1);
    }
  } else {
    filtered = height * (width * bytesPerPixel + 1);
  }
  return buildPng({ width, height, bitDepth, colorType, interlace: interlace ? 1 : 0, idat: deflateZeros(filtered) });
}

// An animation on a canvas of `width` x `height` 1-bit grey pixels whose
// IHDR image is no frame: acTL claims `claimed` frames, and `frames` frames
// of 1 x 1 follow, each an fcTL and an fdAT.
function animation({ width, height, frames, claimed = frames }) {
  const tiny = zlib.deflateSync(Buffer.alloc(2));
  const chunks = [];
  for (let i = 0; i < frames; i++) {
    chunks.push(
      chunk('fcTL', Buffer.concat([uint32(2 * i, 1, 1, 0, 0), uint16(1, 100), Buffer.from([0, 0])])),
      chunk('fdAT', Buffer.concat([uint32(2 * i + 1), tiny])),
    );
  }
  const rowBytes = Math.ceil(width / 8);
  return Buffer.concat([
    SIGNATURE,
    ihdr({ width, height, bitDepth: 1, colorType: 0 }),
    chunk('acTL', uint32(claimed, 0)),
    chunk('IDAT', deflateZeros(height * (rowBytes + 1))),
    ...chunks,
    chunk('IEND'),
  ]);
}

// 1,000 zTXt chunks of 8 MiB of text each, in 8 KiB apiece: the text reader
// stops at its budget.
function textBomb() {
  const text = zlib.deflateSync(Buffer.alloc(8 << 20, 0x41), { level: 9 });
  const zTXt = chunk('zTXt', Buffer.concat([Buffer.from('Comment\0\0', 'latin1'), text]));
  return buildPng({ width: 1, height: 1, chunksBeforeIdat: new Array(1000).fill(zTXt) });
}

// The same with iTXt of bytes that are no UTF-8.
function itxtBomb() {
  const text = zlib.deflateSync(Buffer.alloc(8 << 20, 0xff), { level: 9 });
  const iTXt = chunk('iTXt', Buffer.concat([Buffer.from('Comment\0\x01\0\0\0', 'latin1'), text]));
  return buildPng({ width: 1, height: 1, chunksBeforeIdat: new Array(1000).fill(iTXt) });
}

// `count` chunks of `type` with `data`: tiny ones that cost more as values
// than as bytes.
function manyChunks({ type, data, count }) {
  return buildPng({ width: 1, height: 1, chunksBeforeIdat: new Array(count).fill(chunk(type, data)) });
}

// The kept chunks' two budgets spent: 16 MB of eXIf (kept for encode to write
// again) and 16 MB of private chunks.
function keptBudgets() {
  const exif = chunk('eXIf', Buffer.concat([Buffer.from('MM\0*', 'latin1'), Buffer.alloc(8e6 - 4)]));
  const private_ = chunk('prVt', Buffer.alloc(8e6));
  return buildPng({ width: 1, height: 1, chunksBeforeIdat: [exif, exif, private_, private_] });
}

// Every budget at once: the kept chunks' (16 MB of eXIf), the text's (iTXt
// of no UTF-8), an ICC profile of 8,000,000 bytes.
function everyBudget() {
  const exif = chunk('eXIf', Buffer.concat([Buffer.from('MM\0*', 'latin1'), Buffer.alloc(8e6 - 4)]));
  const text = zlib.deflateSync(Buffer.alloc(8 << 20, 0xff), { level: 9 });
  const iTXt = chunk('iTXt', Buffer.concat([Buffer.from('Comment\0\x01\0\0\0', 'latin1'), text]));
  return buildPng({ width: 1, height: 1, chunksBeforeIdat: [profile(), exif, exif, iTXt, iTXt, iTXt] });
}

// An ICC profile of libpng's largest, 8,000,000 bytes (a grey display
// profile with no tags), in 8 KiB; then 1,000 more that are dropped.
function profile() {
  const header = Buffer.alloc(132);
  header.writeUInt32BE(8000000, 0);
  header[8] = 2;
  header.write('mntrGRAYXYZ ', 12, 'latin1');
  header.write('acsp', 36, 'latin1');
  header.writeUInt32BE(0xf6d6, 68);
  header.writeUInt32BE(0x10000, 72);
  header.writeUInt32BE(0xd32d, 76);
  const bytes = Buffer.concat([header, Buffer.alloc(8000000 - 132)]);
  return chunk('iCCP', Buffer.concat([Buffer.from('bomb\0\0', 'latin1'), zlib.deflateSync(bytes, { level: 9 })]));
}

function profileBomb() {
  return buildPng({ width: 1, height: 1, chunksBeforeIdat: new Array(1001).fill(profile()) });
}

// Twelve suggested palettes of a million entries each (6 MB apiece), every
// one of which libpng would keep.
function paletteBomb() {
  const sPLT = (i) => chunk('sPLT', Buffer.concat([Buffer.from(`palette ${i}\0\x08`, 'latin1'), Buffer.alloc(6e6)]));
  return buildPng({ width: 1, height: 1, colorType: 2, chunksBeforeIdat: Array.from({ length: 12 }, (_, i) => sPLT(i)) });
}

// Suggested palettes of 8-bit or 16-bit entries: two of 8 MB apiece, each
// under the kept-chunk budget (1,333,331 or 799,998 entries); or as many as
// the parsed palettes' budget allows, in two.
function palettes({ depth = 8, entries }) {
  const size = depth === 8 ? 6 : 10;
  const sPLT = (i) => chunk('sPLT', Buffer.concat([Buffer.from(`palette ${i}\0`, 'latin1'), Buffer.from([depth]),
    Buffer.alloc(entries * size, 1)]));
  return buildPng({ width: 1, height: 1, colorType: 2, chunksBeforeIdat: [sPLT(0), sPLT(1)] });
}

// An image of 8192 x 8192 RGBA pixels (256 MiB) for the encoders and the
// operations, its memory committed before the call.
function bigImage() {
  return { width: 8192, height: 8192, colorType: 'rgba', bitDepth: 8, data: Buffer.alloc(8192 * 8192 * 4, 7) };
}

const files = {
  rowClear: () => rowClear(),
  // The eXIf chunk sends the default decode to libpng.
  rowClearExif: () => rowClear({ exif: true }),
  adam7FirstPass: () => adam7FirstPass(),
  adam7FirstPassExif: () => adam7FirstPass({ exif: true }),
  adam7Rgba16: () => zeros({ bitDepth: 16, interlace: true }),
  rgba16: () => zeros({ bitDepth: 16, interlace: false }),
  adam7Rgba8: () => zeros({ bitDepth: 8, interlace: true }),
  // Wider than libpng's limit of 1,000,000 pixels: 0.5 GB a composed frame.
  wideCanvas: () => animation({ width: 1000001, height: 128, frames: 2000 }),
  // 2^31 frames claimed, 2,000 there, on a canvas of 16384 x 16384.
  manyFrames: () => animation({ width: 16384, height: 16384, frames: 2000, claimed: 2 ** 31 - 1 }),
  // The same frames, as many as acTL says.
  manyFramesTold: () => animation({ width: 16384, height: 16384, frames: 2000 }),
  // Tiny frames on a canvas of 128 MiB composed: four (512 MiB of frames),
  // and 2,000 for the iterators.
  fourFramesLargeCanvas: () => animation({ width: 8192, height: 4096, frames: 4 }),
  manyFramesLargeCanvas: () => animation({ width: 8192, height: 4096, frames: 2000 }),
  // 256 MiB of RGBA pixels in 255 KiB; 32 MiB of 1-bit grey ones in 32 KiB.
  rgba8Quarter: () => zeros({ width: 8192, height: 8192, bitDepth: 8, interlace: false }),
  bitsQuarter: () => buildPng({ width: 32768, height: 8192, bitDepth: 1, colorType: 0, idat: deflateZeros(8192 * 4097) }),
  textBomb,
  itxtInvalid: itxtBomb,
  // 500,000 tIME chunks in 9.5 MB.
  manyTimesLarge: () => manyChunks({ type: 'tIME', data: Buffer.from([7, 234, 12, 25, 13, 0, 0]), count: 500000 }),
  keptBudgets,
  everyBudget,
  profileBomb,
  paletteBomb,
  bigImage,
  paletteKept: () => palettes({ entries: Math.floor((8000000 - 11) / 6) }),
  paletteKept16: () => palettes({ depth: 16, entries: Math.floor((8000000 - 11) / 10) }),
  paletteParsed: () => palettes({ entries: MAX_PALETTE_ENTRIES / 2 }),
};

module.exports = { files };
