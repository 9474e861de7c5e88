'use strict';
// The command-line tool, part 4: the optimizer on the same batch. The samples
// and the photo-like pictures of the step before go through `optimize` at its
// default level into out/optimized: reductions (palettes, grey, 8 bits),
// filter strategies and deflate efforts, every trial a job on the pool. The
// damaged sample is reported and listed; the rest goes through.
const { pngmill } = require('./lib/cli');

module.exports = async function optimize({ say }) {
  const status = pngmill(say, ['optimize', 'samples', 'out/photos', '--out', 'out/optimized'], { live: true });
  say(`  (exit status ${status}: the damaged sample is reported and listed, the other files are done)`);
  pngmill(say, ['info', 'out/recompressed/photo-01.png', 'out/optimized/photo-01.png']);
  say('  results in out/optimized/ (recompress\'s in out/recompressed/)');
};
