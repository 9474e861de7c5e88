'use strict';
// The native keys of the addon first, in their order, then the public API.
const native = require('./lib/native');
const { decode, decodeAsync, decodeInto, decodeIntoAsync, readHeader, isPng } = require('./lib/decode');
const { encode, encodeAsync } = require('./lib/encode');
const { crop, canvas, extend, fill, copy } = require('./lib/ops');
const { readFile, writeFile } = require('./lib/files');
const { optimize, optimizeAsync } = require('./lib/optimize');
const { PngError } = require('./lib/errors');
const animation = require('./lib/animation');

module.exports = {
  ...native,
  decode,
  decodeAsync,
  decodeInto,
  decodeIntoAsync,
  readHeader,
  isPng,
  encode,
  encodeAsync,
  optimize,
  optimizeAsync,
  readFile,
  writeFile,
  crop,
  canvas,
  extend,
  fill,
  copy,
  PngError,
  decodeFrames: animation.decodeFrames,
  decodeFramesAsync: animation.decodeFramesAsync,
  iterateFrames: animation.iterateFrames,
  iterateFramesAsync: animation.iterateFramesAsync,
  encodeAnimation: animation.encodeAnimation,
  encodeAnimationAsync: animation.encodeAnimationAsync,
};
// For `import png from 'pngmill'` in TypeScript and bundlers that look for it.
module.exports.default = module.exports;
