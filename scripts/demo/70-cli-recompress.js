'use strict';
// The command-line tool, part 3: a batch. Photo-like pictures are generated
// into out/photos (written fast and large, so there is something to save)
// and recompressed together with the samples into out/recompressed, every
// filter and strategy tried for each, on every core. The damaged sample is
// reported and listed at the end; the rest of the batch goes through.
const path = require('path');
const { cores: usableCores } = require('../../bin/jobs');
const { pngmill } = require('./lib/cli');
const { writePhotos } = require('./lib/photos');

module.exports = async function recompress({ png, outDir, say }) {
  const cores = usableCores();
  // Enough pictures to keep every core busy for a few seconds.
  const count = Math.min(32, Math.max(12, 2 * cores));
  const started = Date.now();
  const names = await writePhotos(png, path.join(outDir, 'photos'), count);
  say(`generated ${names.length} photo-like 1024x768 pictures into out/photos/ in ${Date.now() - started} ms ` +
    '(zlib level 1, no filter)');
  const status = pngmill(say, ['recompress', 'samples', 'out/photos', '--out', 'out/recompressed', '--try-all'],
    { live: true });
  say(`  (exit status ${status}: the damaged sample is reported and listed, the other files are done)`);
  pngmill(say, ['info', 'out/photos/photo-01.png', 'out/recompressed/photo-01.png']);
  say('  results in out/recompressed/ (originals in out/photos/)');
};
