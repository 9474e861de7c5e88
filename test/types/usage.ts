// Compiled with `tsc --noEmit --strict`: the public API as a user writes it.
import { readFileSync } from 'node:fs';
import png, { decode, decodeAsync, encode, crop, canvas, fill, copy, extend, readHeader, PngError, Image } from 'pngmill';

const file = readFileSync('photo.png');
const image: Image = decode(file, { format: 'rgba8' });
const width: number = image.width;
const tile = crop(image, { x: 0, y: 0, width: 100, height: 100 });
const framed = canvas(tile, { width: 120, height: 120, x: 10, y: 10, background: '#ffffffff' });
fill(framed, { x: 0, y: 0, width: 5, height: 5, color: [255, 0, 0, 255] });
copy(tile, framed, { targetX: 10, targetY: 10 });
extend(image, { top: 1, background: [0, 0, 0, 0] });
const bytes: Buffer = encode(framed, { level: 9, filter: ['sub', 'paeth'], strategy: 'rle', interlace: true });
encode({ width: 2, height: 1, data: new Uint8Array(8) });
encode({ width: 2, height: 1, data: Buffer.alloc(2), colorType: 'gray', bitDepth: 8, gamma: 0.45455, time: new Date() });
const header = readHeader(bytes);
const noData: null = header.data;
const gamma: number | null = png.decode(bytes).gamma;

async function later(): Promise<void> {
  try {
    const decoded = await decodeAsync(file);
    console.log(decoded.colorType === 'palette' ? decoded.palette?.length : decoded.channels);
  } catch (err) {
    if (err instanceof PngError && err.code === 'ERR_PNG_CORRUPT') console.log(err.reason);
  }
}
void later;
void width;
void noData;
void gamma;

// Animated PNG.
import { decodeFrames, iterateFrames, encodeAnimation, type Frame } from 'pngmill';
const movie = encodeAnimation({ width: 2, height: 1, frames: [{ data: new Uint8Array(8), delay: 100 }, { data: new Uint8Array(4), x: 1, width: 1, blend: 'over', dispose: 'previous' }] }, { optimize: false });
const frames: Frame[] = decodeFrames(movie, { compose: true }).frames;
for (const frame of iterateFrames(movie)) console.log(frame.delay, frame.image.data.length, frames.length);
const loops: number | undefined = png.decode(movie).animation?.loops;
void loops;

// Optimizer.
import { optimize, optimizeAsync } from 'pngmill';
const smaller: Buffer = optimize(movie, { level: 'max', strip: 'safe', filters: ['minsum', 'brute'], effort: 'zopfli' });
void optimizeAsync(smaller, { level: 3, interlace: false, alpha: true, signal: new AbortController().signal })
  .then((bytes: Buffer) => bytes.length);

// Chunks as fields and as bytes.
const decodedChunks = decode(file);
const kept: Array<{ type: string; data: Buffer; position: 'beforePLTE' | 'beforeIDAT' | 'afterIDAT' }> = decodedChunks.chunks;
const whitePoint: [number, number] | undefined = decodedChunks.chromaticities?.whitePoint;
encode({
  width: 1, height: 1, data: Buffer.alloc(3), significantBits: [5, 6, 5], stereo: 'cross-fuse',
  physicalScale: { unit: 'meter', x: 0.5, y: 0.5 }, suggestedPalettes: [{ name: 'web', sampleDepth: 8, entries: [[1, 2, 3, 255, 1]] }],
  chunks: [{ type: 'prVt', data: Buffer.from('x'), position: 'afterIDAT' }],
});
void kept;
void whitePoint;
