'use strict';
// The unfilter kernels alone (unfilter_bench.cc, built here with g++ -O2
// against src/decode/engine/unfilter.cc into kernels/build/): MB/s of the
// scalar reference, the vector kernel and the two-row kernel, each ratio to
// the scalar reference in the same rounds.
const { execFileSync } = require('child_process');
const fs = require('fs');
const zlib = require('zlib');
const path = require('path');
const c = require('../common');

function kernelsCase() {
  const out = path.join(__dirname, 'build');
  fs.mkdirSync(out, { recursive: true });
  const binary = path.join(out, 'unfilter_bench');
  execFileSync('g++', ['-O2', '-std=c++17', `-I${path.join(c.root, 'src')}`, path.join(__dirname, 'unfilter_bench.cc'),
    path.join(c.root, 'src/decode/engine/unfilter.cc'), '-o', binary], { stdio: 'inherit' });
  const got = JSON.parse(execFileSync(binary, { encoding: 'utf8' }));
  const rows = [];
  for (const [name, [p10, p50, p90]] of Object.entries(got)) {
    const scalar = got[name.replace(/ (vector pair|vector|scalar)$/, ' scalar')];
    rows.push({ name, p10, ms: p50, p90, ratio: p50 / scalar[1], ratio90: p90 / scalar[2] });
  }
  c.report('kernels', 'unfilter kernels, 64 rows of 1920 pixels in the cache (301 interleaved rounds)', { rows }, {
    columns: [['MB/s p10 / median / p90 (p10: fastest)', (r) => `${r.p10.toFixed(0)} / ${r.ms.toFixed(0)} / ${r.p90.toFixed(0)}`],
      ['× scalar (median)', (r) => r.ratio.toFixed(2)], ['× scalar (p90)', (r) => r.ratio90.toFixed(2)]],
  });
}

// The image data of each file: its IDAT chunks' contents joined.
function zlibStream(file) {
  const parts = [];
  for (let at = 8; at + 8 <= file.length;) {
    const length = file.readUInt32BE(at);
    if (file.toString('latin1', at + 4, at + 8) === 'IDAT') parts.push(file.subarray(at + 8, at + 8 + length));
    at += length + 12;
  }
  return Buffer.concat(parts);
}

// libdeflate against ISA-L's inflater (Debian's libisal-dev) on the image
// data of each benchmark file, where the library is installed.
function inflateCase(images) {
  let flags;
  try {
    flags = execFileSync('pkg-config', ['--cflags', '--libs', 'libisal', 'libdeflate'], { encoding: 'utf8' }).trim().split(/\s+/);
  } catch (_) {
    console.log('\n(no ISA-L: pkg-config does not find libisal, the inflate case is skipped)');
    return;
  }
  const out = path.join(__dirname, 'build');
  fs.mkdirSync(out, { recursive: true });
  const binary = path.join(out, 'inflate_bench');
  execFileSync('gcc', ['-O2', path.join(__dirname, 'inflate_bench.c'), ...flags, '-o', binary], { stdio: 'inherit' });
  const rows = [];
  const stream = path.join(out, 'stream.zlib');
  for (const image of images) {
    const data = zlibStream(image.file);
    fs.writeFileSync(stream, data);
    // The filtered rows' size, Adam7's passes and their filter bytes included.
    const size = zlib.inflateSync(data).length;
    const got = JSON.parse(execFileSync(binary, [stream, String(size)], { encoding: 'utf8' }));
    if (!got.same) throw new Error(`${image.name}: ISA-L and libdeflate inflate to different bytes`);
    for (const name of ['libdeflate', 'isa-l']) {
      const [p10, ms, p90] = got[name];
      rows.push({ name: `${image.name}: ${name}`, p10, ms, p90, ratio: ms / got.libdeflate[1], ratio90: p90 / got.libdeflate[2] });
    }
  }
  fs.unlinkSync(stream);
  c.report('kernels', 'inflate of each file\'s image data: libdeflate and ISA-L (21 interleaved rounds, same bytes out)', { rows }, {
    columns: c.timeColumns({ base: 'libdeflate' }),
  });
}

module.exports = { kernelsCase, inflateCase };
