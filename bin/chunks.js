'use strict';
// The chunks of a PNG file walked by their lengths alone, for what the
// library's image objects do not carry: the chunk types a file holds, and
// the frame delays of an animation. The library has checked the file (its
// structure and, for an animation, every fcTL) before these are asked for;
// a damaged file is the decoder's to report, so the walk just stops.

// Each chunk as { type, data } (data a view into the file), IEND last.
function* chunks(file) {
  for (let at = 8; at + 8 <= file.length;) {
    const length = file.readUInt32BE(at);
    const type = file.toString('latin1', at + 4, at + 8);
    yield { type, data: file.subarray(at + 8, Math.min(file.length, at + 8 + length)) };
    if (type === 'IEND') return;
    at += 12 + length;
  }
}

function chunkTypes(file) {
  const types = new Set();
  for (const { type } of chunks(file)) types.add(type);
  return types;
}

// The total of an animation's frame delays in milliseconds, the way the
// library reads each one: fcTL's delay_num / delay_den seconds (bytes 20 to
// 23 of its data), a denominator of 0 counting as 100.
function animationDuration(file) {
  let ms = 0;
  for (const { type, data } of chunks(file)) {
    if (type !== 'fcTL' || data.length < 26) continue;
    const numerator = data.readUInt16BE(20);
    const denominator = data.readUInt16BE(22);
    ms += (numerator * 1000) / (denominator === 0 ? 100 : denominator);
  }
  return ms;
}

module.exports = { chunks, chunkTypes, animationDuration };
