// ES module entry: the same exports as index.js, named and as the default.
import pngmill from './index.js';

export default pngmill;
export const {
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
  decodeFrames,
  decodeFramesAsync,
  iterateFrames,
  iterateFramesAsync,
  encodeAnimation,
  encodeAnimationAsync,
} = pngmill;
