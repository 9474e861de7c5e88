'use strict';
// The command-line tool, part 2: crop, canvas, fill and convert, each on a
// sample of another format, keeping its format and chunks; then info on the
// results.
const fs = require('fs');
const path = require('path');
const { pngmill } = require('./lib/cli');

module.exports = function edit({ outDir, say }) {
  fs.mkdirSync(path.join(outDir, 'cli'), { recursive: true });
  // A palette image stored interlaced: the crop stays palette and interlaced.
  pngmill(say, ['crop', 'samples/basi3p08.png', 'out/cli/crop.png', '--rect', '8,8,16,16']);
  // An RGB image with a tRNS key colour, placed partly off the canvas's left edge.
  pngmill(say, ['canvas', 'samples/tbrn2c08.png', 'out/cli/canvas.png', '--size', '64,48', '--at=-8,8',
    '--background', '#204080']);
  // A 16-bit grey image: the colour is a grey level at its depth.
  pngmill(say, ['fill', 'samples/basn0g16.png', 'out/cli/fill.png', '--rect', '4,4,12,24', '--color', '65535']);
  // A palette image with transparency to 8-bit RGBA.
  pngmill(say, ['convert', 'samples/tbbn3p08.png', 'out/cli/convert-rgba8.png', '--to', 'rgba8']);
  // A rectangle that does not fit: one line naming the file, exit status 1.
  const status = pngmill(say, ['crop', 'samples/basn2c08.png', 'out/cli/no.png', '--rect', '20,20,16,16']);
  say(`  (exit status ${status})`);
  say();
  pngmill(say, ['info', 'out/cli']);
  say('  results in out/cli/');
};
