'use strict';
// Mutation run: feeds mutated PngSuite files through the decoder. Every call
// must either decode (with a data length of height × rowBytes) or throw one
// of the decoder's TypeErrors; anything else, a crash or a sanitizer report,
// fails the run.
//
//   node test/hardening/mutate.js [--count N] [--seed S]
//
// Prints one summary line; exits 1 on the first unexpected outcome, after
// saving the input to fuzz/out/mutation-failure.png.
const fs = require('fs');
const path = require('path');
const png = require('../..');
const { crc32 } = require('../helpers/png-builder');

const argv = process.argv.slice(2);
const option = (name, fallback) =>
  argv.includes(name) ? Number(argv[argv.indexOf(name) + 1]) : fallback;
const count = option('--count', 20000);
let seed = option('--seed', 1) >>> 0;

const DECODER_MESSAGES = new Set([
  'Invalid PNG buffer.',
  'Could not create PNG read struct.',
  'Could not create PNG info struct.',
  'Error decoding PNG buffer.',
  'PNG image too large: its pixels would exceed 1073741823 bytes.',
  'Not enough memory to decode PNG buffer.',
]);

// xorshift32: the same mutations for the same seed, on every machine.
function random() {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed;
}
const below = (n) => random() % n;

const suiteDir = path.join(__dirname, '..', 'fixtures', 'pngsuite');
const originals = fs
  .readdirSync(suiteDir)
  .filter((name) => name.endsWith('.png'))
  .sort()
  .map((name) => fs.readFileSync(path.join(suiteDir, name)));

// Offsets of the chunks of a PNG file: [{ at, length, type }].
function chunks(file) {
  const found = [];
  for (let at = 8; at + 12 <= file.length; ) {
    const length = file.readUInt32BE(at);
    found.push({ at, length, type: file.toString('latin1', at + 4, at + 8) });
    if (length > file.length) break;
    at += 12 + length;
  }
  return found;
}

function fixCrc(file, chunk) {
  const end = chunk.at + 8 + chunk.length;
  if (end + 4 > file.length) return;
  file.writeUInt32BE(crc32(file.subarray(chunk.at + 4, end)), end);
}

const MUTATIONS = {
  bitFlips(file) {
    for (let n = 1 + below(8); n > 0; n--) file[below(file.length)] ^= 1 << below(8);
    return file;
  },
  // Bit flips inside one chunk's data with its CRC made right again, so that
  // libpng reads on into the damaged data instead of stopping at the CRC.
  bitFlipsCrcFixed(file) {
    const list = chunks(file).filter((c) => c.length > 0 && c.at + 12 + c.length <= file.length);
    if (list.length === 0) return file;
    const chunk = list[below(list.length)];
    for (let n = 1 + below(4); n > 0; n--) file[chunk.at + 8 + below(chunk.length)] ^= 1 << below(8);
    fixCrc(file, chunk);
    return file;
  },
  truncate(file) {
    return file.subarray(0, below(file.length));
  },
  chunkLength(file) {
    const list = chunks(file);
    const chunk = list[below(list.length)];
    const choices = [0, 1, chunk.length - 1, chunk.length + 1, 0x7fffffff, 0xffffffff, random()];
    file.writeUInt32BE(choices[below(choices.length)] >>> 0, chunk.at);
    return file;
  },
  crc(file) {
    const list = chunks(file).filter((c) => c.at + 12 + c.length <= file.length);
    const chunk = list[below(list.length)];
    file[chunk.at + 8 + chunk.length + below(4)] ^= 1 + below(255);
    return file;
  },
  ihdrDimensions(file) {
    const sizes = [0, 1, 2, 7, 8, 1000000, 1000001, 0x7fffffff, 0x80000000, random(), below(4096)];
    if (below(2)) file.writeUInt32BE(sizes[below(sizes.length)] >>> 0, 16);
    else file.writeUInt32BE(sizes[below(sizes.length)] >>> 0, 20);
    if (below(4) === 0) file[24] = [1, 2, 3, 4, 5, 8, 16, 32][below(8)]; // bit depth
    if (below(4) === 0) file[25] = below(8); // colour type
    if (below(8) === 0) file[28] = below(3); // interlace
    fixCrc(file, { at: 8, length: 13 });
    return file;
  },
};
const kinds = Object.keys(MUTATIONS);

const tally = { decoded: 0, refused: 0 };
for (let i = 0; i < count; i++) {
  const kind = kinds[i % kinds.length];
  const input = MUTATIONS[kind](Buffer.from(originals[below(originals.length)]));
  let outcome;
  try {
    const image = new png.__native_PngImage(input);
    if (image.data.length !== image.height * image.rowBytes) outcome = 'wrong data length';
    else tally.decoded++;
  } catch (err) {
    if (err instanceof TypeError && DECODER_MESSAGES.has(err.message)) tally.refused++;
    else outcome = `unexpected exception: ${err && err.stack}`;
  }
  if (outcome) {
    const saved = path.join(__dirname, '..', '..', 'fuzz', 'out', 'mutation-failure.png');
    fs.mkdirSync(path.dirname(saved), { recursive: true });
    fs.writeFileSync(saved, input);
    console.log(`mutation ${i} (${kind}): ${outcome}; input saved to ${saved}`);
    process.exit(1);
  }
}
console.log(`mutated files tried: ${count} (decoded ${tally.decoded}, refused ${tally.refused})`);
