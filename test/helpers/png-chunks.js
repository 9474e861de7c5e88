'use strict';
// A small PNG reader written from the PNG standard, independent of the addon:
// splits a file into its chunks (checking every CRC), and decodes 8-bit,
// non-interlaced RGB and RGBA images (inflate with zlib, then undo the five
// row filters). Tests use it to read back what the encoder wrote.
const zlib = require('zlib');

// The CRC and signature come from the test PNG builder: one CRC-32 for both.
const { SIGNATURE, crc32 } = require('./png-builder');

// [{ type, data }] in file order; throws on a bad signature, a chunk that runs
// past the end, a CRC mismatch or bytes after IEND.
function readChunks(file) {
  if (file.length < 8 || !file.subarray(0, 8).equals(SIGNATURE)) throw new Error('no PNG signature');
  const chunks = [];
  let at = 8;
  while (at < file.length) {
    if (at + 12 > file.length) throw new Error(`truncated chunk header at ${at}`);
    const length = file.readUInt32BE(at);
    const end = at + 12 + length;
    if (end > file.length) throw new Error(`chunk at ${at} runs past the end`);
    const typeAndData = file.subarray(at + 4, at + 8 + length);
    const type = typeAndData.subarray(0, 4).toString('latin1');
    if (crc32(typeAndData) !== file.readUInt32BE(at + 8 + length)) throw new Error(`bad CRC in ${type}`);
    chunks.push({ type, data: file.subarray(at + 8, at + 8 + length) });
    at = end;
    if (type === 'IEND' && at !== file.length) throw new Error('bytes after IEND');
  }
  return chunks;
}

function readHeader(data) {
  return {
    width: data.readUInt32BE(0),
    height: data.readUInt32BE(4),
    bitDepth: data[8],
    colorType: data[9],
    compression: data[10],
    filter: data[11],
    interlace: data[12],
  };
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// { header, chunks, zlibStream, pixels } of an 8-bit RGB or RGBA file.
function decodePng(file) {
  const chunks = readChunks(file);
  if (chunks.length === 0 || chunks[0].type !== 'IHDR') throw new Error('IHDR is not first');
  const header = readHeader(chunks[0].data);
  const bpp = { 2: 3, 6: 4 }[header.colorType];
  if (header.bitDepth !== 8 || !bpp || header.interlace !== 0) {
    throw new Error(`unsupported format ${JSON.stringify(header)}`);
  }
  const zlibStream = Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data));
  const filtered = zlib.inflateSync(zlibStream);
  const stride = header.width * bpp;
  if (filtered.length !== header.height * (stride + 1)) throw new Error('wrong amount of image data');
  const pixels = Buffer.alloc(header.height * stride);
  for (let y = 0; y < header.height; y++) {
    const filter = filtered[y * (stride + 1)];
    const source = filtered.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = pixels.subarray(y * stride, (y + 1) * stride);
    const prior = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? row[x - bpp] : 0;
      const b = prior[x];
      const c = x >= bpp ? prior[x - bpp] : 0;
      let predictor;
      if (filter === 0) predictor = 0;
      else if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >>> 1;
      else if (filter === 4) predictor = paeth(a, b, c);
      else throw new Error(`bad filter type ${filter} in row ${y}`);
      row[x] = (source[x] + predictor) & 0xff;
    }
  }
  return { header, chunks, zlibStream, pixels };
}

// BTYPE of the first deflate block of a zlib stream: 0 stored, 1 fixed, 2 dynamic.
function firstBlockType(zlibStream) {
  return (zlibStream[2] >> 1) & 3;
}

module.exports = { SIGNATURE, crc32, readChunks, readHeader, decodePng, firstBlockType };
