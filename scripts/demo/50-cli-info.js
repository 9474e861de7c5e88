'use strict';
// The command-line tool, part 1: `pngmill info` over every sample (the two
// that are no PNG files are reported and listed; the damaged one passes, as
// info reads no image data), and one file as JSON.
const { pngmill } = require('./lib/cli');

module.exports = function info({ samples, say }) {
  say('the command-line tool (bin/pngmill.js; `npx pngmill` in a project that depends on pngmill):');
  const status = pngmill(say, ['info', ...samples.map(({ name }) => `samples/${name}`)]);
  say(`  (exit status ${status}: every file is listed, the ones that are not PNG files on standard error)`);
  say();
  pngmill(say, ['info', '--json', 'samples/tbbn3p08.png']);
};
