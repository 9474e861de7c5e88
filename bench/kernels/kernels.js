'use strict';
// The unfilter kernels alone (unfilter_bench.cc, built here with g++ -O2
// against src/decode/engine/unfilter.cc into kernels/build/): MB/s of the
// scalar reference, the vector kernel and the two-row kernel, each ratio to
// the scalar reference in the same rounds.
const { execFileSync } = require('child_process');
const fs = require('fs');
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

module.exports = { kernelsCase };
