'use strict';
// Builds small PNG files for tests, chunk by chunk, with correct CRCs (or a
// deliberately wrong one) and zlib from Node.js.
//
//   chunk(type, data, { crc })   one chunk: length, type, data, CRC-32 (crc
//                                overrides the computed CRC, to damage it)
//   buildPng(options)            a whole file (signature, IHDR, chunks, IDAT, IEND):
//     width, height              default 1 x 1
//     bitDepth, colorType        default 8, 0 (grey)
//     interlace                  IHDR interlace method, default 0
//     chunksBeforeIdat           chunks (Buffers from chunk()) after IHDR
//     chunksAfterIdat            chunks between the last IDAT and IEND
//     pixels                     unfiltered rows, height * rowBytes bytes (default
//                                zeros); each row gets filter byte 0. Not for
//                                interlaced images: give idat then.
//     idat                       a Buffer (one IDAT) or an array of Buffers (one
//                                IDAT each) holding the zlib stream, instead of pixels
//     omitIend                   leave out the IEND chunk
//   ihdr(options)                the IHDR chunk alone
//   rowBytes(width, bitDepth, colorType)   bytes of one unfiltered row
//   deflateZeros(length)         a zlib stream of `length` zero bytes, made in
//                                pieces so that gigabytes never sit in memory
//   uint16(...), uint32(...), int32(...)   big-endian fields for chunk data
//   SIGNATURE                    the 8 signature bytes
const zlib = require('zlib');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

const CRC_TABLE = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

function crc32(bytes) {
  let c = -1;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

function field(size, write) {
  return (...values) => {
    const out = Buffer.alloc(size * values.length);
    values.forEach((value, i) => write.call(out, value, i * size));
    return out;
  };
}
const uint16 = field(2, Buffer.prototype.writeUInt16BE);
const uint32 = field(4, Buffer.prototype.writeUInt32BE);
const int32 = field(4, Buffer.prototype.writeInt32BE);

function chunk(type, data = Buffer.alloc(0), { crc } = {}) {
  const typeAndData = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  return Buffer.concat([uint32(data.length), typeAndData, uint32(crc ?? crc32(typeAndData))]);
}

function rowBytes(width, bitDepth, colorType) {
  return Math.ceil((width * bitDepth * CHANNELS[colorType]) / 8);
}

function ihdr({ width = 1, height = 1, bitDepth = 8, colorType = 0, interlace = 0 } = {}) {
  return chunk('IHDR', Buffer.concat([uint32(width, height), Buffer.from([bitDepth, colorType, 0, 0, interlace])]));
}

function filteredRows(pixels, stride, height) {
  const out = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) pixels.copy(out, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  return out;
}

function buildPng(options = {}) {
  const { width = 1, height = 1, bitDepth = 8, colorType = 0, interlace = 0 } = options;
  const { chunksBeforeIdat = [], chunksAfterIdat = [], omitIend = false } = options;
  let { idat } = options;
  if (idat === undefined) {
    if (interlace) throw new Error('buildPng: an interlaced image needs idat');
    const stride = rowBytes(width, bitDepth, colorType);
    const pixels = options.pixels ?? Buffer.alloc(stride * height);
    if (pixels.length !== stride * height) throw new Error(`buildPng: pixels must be ${stride * height} bytes`);
    idat = zlib.deflateSync(filteredRows(pixels, stride, height));
  }
  const idats = (Array.isArray(idat) ? idat : [idat]).map((data) => chunk('IDAT', data));
  return Buffer.concat([
    SIGNATURE,
    ihdr({ width, height, bitDepth, colorType, interlace }),
    ...chunksBeforeIdat,
    ...idats,
    ...chunksAfterIdat,
    ...(omitIend ? [] : [chunk('IEND')]),
  ]);
}

// Raw deflate pieces ended by a sync flush are byte-aligned and not final, so
// they concatenate; an empty final block ends the stream. The Adler-32 of n
// zero bytes is (n mod 65521) << 16 | 1.
function deflateZeros(length) {
  const PIECE = 1 << 24;
  const full = zlib.deflateRawSync(Buffer.alloc(Math.min(PIECE, length)), {
    level: 9,
    finishFlush: zlib.constants.Z_SYNC_FLUSH,
  });
  const parts = [Buffer.from([0x78, 0xda])];
  let left = length;
  for (; left >= PIECE; left -= PIECE) parts.push(full);
  if (left > 0) {
    parts.push(zlib.deflateRawSync(Buffer.alloc(left), { level: 9, finishFlush: zlib.constants.Z_SYNC_FLUSH }));
  }
  parts.push(Buffer.from([0x03, 0x00]), uint32((((length % 65521) << 16) | 1) >>> 0));
  return Buffer.concat(parts);
}

// The smallest ICC profile libpng accepts: the 132-byte header, no tags.
function iccProfile(colourSpace) {
  const profile = Buffer.alloc(132);
  profile.writeUInt32BE(132, 0);
  profile.write('mntr', 12, 'latin1');
  profile.write(colourSpace, 16, 'latin1');
  profile.write('XYZ ', 20, 'latin1');
  profile.write('acsp', 36, 'latin1');
  Buffer.from([0, 0, 0xf6, 0xd6, 0, 1, 0, 0, 0, 0, 0xd3, 0x2d]).copy(profile, 68); // D50
  return profile;
}

module.exports = { iccProfile, SIGNATURE, chunk, ihdr, buildPng, rowBytes, deflateZeros, crc32, uint16, uint32, int32 };
