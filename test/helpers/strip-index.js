'use strict';
// The stRP chunk (docs/native.md): where each strip of a file's image data
// starts, read from a file and written into hand-made files, from the PNG
// standard and the chunk's layout alone.
const zlib = require('zlib');
const { SIGNATURE, chunk, ihdr, rowBytes, uint32 } = require('./png-builder');
const { readChunks } = require('./png-chunks');

// [{ offset, firstRow, rowCount }] of a file's stRP chunk, or null.
function stripIndexOf(file) {
  const found = readChunks(file).find((c) => c.type === 'stRP');
  if (!found) return null;
  const count = found.data.readUInt32BE(0);
  return Array.from({ length: count }, (_, i) => ({
    offset: found.data.readUInt32BE(4 + i * 12),
    firstRow: found.data.readUInt32BE(8 + i * 12),
    rowCount: found.data.readUInt32BE(12 + i * 12),
  }));
}

function indexData(strips, count = strips.length) {
  return Buffer.concat([uint32(count), ...strips.map((s) => uint32(s.offset, s.firstRow, s.rowCount))]);
}

function adler32(bytes) {
  let a = 1;
  let b = 0;
  for (let i = 0; i < bytes.length; i++) {
    a = (a + bytes[i]) % 65521;
    b = (b + a) % 65521;
  }
  return ((b << 16) | a) >>> 0;
}

// A non-interlaced file whose image data is made as the parallel encoder
// makes it, from `filtered` (each row's filter byte and bytes, as stored):
// the rows cut at `cuts` (first rows of strips 1...), each strip deflated
// on its own and ended by a sync flush (an empty stored block), the last one
// final. `strip(i, data)` may change how strip i is deflated; `index(strips)`
// what the chunk says; `stream(bytes)` the zlib stream before it is cut into
// IDATs of `idatSize` bytes.
function buildIndexed({ width, height, bitDepth = 8, colorType = 6, filtered, cuts, strip, index, stream, idatSize = 8192, before = [] }) {
  const size = rowBytes(width, bitDepth, colorType) + 1;
  const bounds = [0, ...cuts, height];
  const parts = [];
  const strips = [];
  let offset = 2;
  for (let i = 0; i + 1 < bounds.length; i++) {
    const rows = filtered.subarray(bounds[i] * size, bounds[i + 1] * size);
    const last = i + 2 === bounds.length;
    const options = { level: 6, finishFlush: last ? zlib.constants.Z_FINISH : zlib.constants.Z_SYNC_FLUSH };
    const data = strip ? strip(i, rows, options) : zlib.deflateRawSync(rows, options);
    strips.push({ offset, firstRow: bounds[i], rowCount: bounds[i + 1] - bounds[i] });
    parts.push(data);
    offset += data.length;
  }
  let bytes = Buffer.concat([Buffer.from([0x78, 0x9c]), ...parts, uint32(adler32(filtered))]);
  if (stream) bytes = stream(bytes);
  const said = index ? index(strips) : indexData(strips);
  const idats = [];
  for (let at = 0; at < bytes.length; at += idatSize) idats.push(chunk('IDAT', bytes.subarray(at, at + idatSize)));
  return Buffer.concat([
    SIGNATURE,
    ihdr({ width, height, bitDepth, colorType }),
    ...before,
    ...(said ? [chunk('stRP', said)] : []),
    ...idats,
    chunk('IEND'),
  ]);
}

// `file` with its chunk of type `type` taken out.
function withoutChunk(file, type) {
  const out = [file.subarray(0, 8)];
  let at = 8;
  while (at < file.length) {
    const end = at + 12 + file.readUInt32BE(at);
    if (file.toString('latin1', at + 4, at + 8) !== type) out.push(file.subarray(at, end));
    at = end;
  }
  return Buffer.concat(out);
}

module.exports = { stripIndexOf, indexData, buildIndexed, withoutChunk, adler32 };
