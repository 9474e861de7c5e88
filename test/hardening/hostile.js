'use strict';
// Hostile files for the memory budget, built on demand (none is kept on
// disk): each is small, or compresses to little, and claims far more than it
// holds. Every builder returns a Buffer.
const { buildPng, chunk } = require('../helpers/png-builder');
const zlib = require('zlib');

const EXIF = chunk('eXIf', Buffer.from('MM\0*\0\0\0\x08\0\0', 'latin1'));

// A 1-bit grey image of 999,999 x 8,589 pixels (1 GiB of rows, each ending
// in a partial byte) over 16 bytes of image data.
function rowClear({ exif = false } = {}) {
  return buildPng({
    width: 999999, height: 8589, bitDepth: 1, colorType: 0,
    idat: zlib.deflateSync(Buffer.alloc(4)),
    chunksBeforeIdat: exif ? [EXIF] : [],
  });
}

const files = {
  rowClear: () => rowClear(),
  // The eXIf chunk sends the default decode to libpng.
  rowClearExif: () => rowClear({ exif: true }),
};

module.exports = { files };
