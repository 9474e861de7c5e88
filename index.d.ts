// Type declarations for pngmill.

/// <reference types="node" />

export type ColorType = 'gray' | 'gray-alpha' | 'rgb' | 'rgba' | 'palette';
export type BitDepth = 1 | 2 | 4 | 8 | 16;
export type Bytes = Buffer | NodeJS.TypedArray | DataView;
/** An [r, g, b] triple at the image's bit depth (8-bit for palette entries). */
export type RGB = [number, number, number];
export type RenderingIntent = 'perceptual' | 'relative-colorimetric' | 'saturation' | 'absolute-colorimetric';

export interface TextEntry {
  keyword: string;
  text: string;
  /** iTXt language tag; '' for tEXt and zTXt. */
  language: string;
  /** iTXt translated keyword; '' for tEXt and zTXt. */
  translatedKeyword: string;
  compressed: boolean;
}

/** The chunk information of an image, as decode reports it and encode writes it. */
export interface ImageChunks {
  /** PLTE entries. */
  palette: RGB[] | null;
  /** tRNS: palette alphas, a grey key level, or an RGB key colour. */
  transparency: number[] | number | RGB | null;
  /** gAMA: the file gamma (0.45455 for sRGB-like files). */
  gamma: number | null;
  srgb: RenderingIntent | null;
  iccProfile: { name: string; data: Buffer } | null;
  /** bKGD: a palette index, a grey level, or an RGB colour. */
  background: number | RGB | null;
  /** pHYs */
  density: { x: number; y: number; unit: 'unknown' | 'meter' } | null;
  /** oFFs */
  offset: { x: number; y: number; unit: 'pixel' | 'micrometer' } | null;
  /** tIME, in UTC. */
  time: Date | null;
  /** tEXt, zTXt and iTXt chunks in file order. */
  text: TextEntry[];
  /** cICP: the four code points as stored. */
  cicp: Cicp | null;
  /** mDCV: chromaticities as x, y; luminances in cd/m^2. */
  mdcv: MasteringDisplay | null;
  /** cLLI: MaxCLL and MaxFALL in cd/m^2. */
  clli: { maxCll: number; maxFall: number } | null;
  /** eXIf: the Exif data as stored ("MM" or "II" first). */
  exif: Buffer | null;
  /** cHRM: the chromaticities of the primaries and the white point, as x, y. */
  chromaticities: Chromaticities | null;
  /**
   * sBIT: the significant bits of each channel, in the file's channel order
   * (palette images: red, green, blue); R, G, B, A for the RGBA formats.
   */
  significantBits: number[] | null;
  /** sPLT chunks in file order (131,072 entries a decode; a palette past that stays in `chunks`). */
  suggestedPalettes: SuggestedPalette[];
  /** hIST: how often each palette entry is used, one count per PLTE entry. */
  histogram: number[] | null;
  /** sCAL: the size a pixel stands for. */
  physicalScale: { unit: 'meter' | 'radian'; x: number; y: number } | null;
  /** pCAL: what the samples stand for. */
  pixelCalibration: PixelCalibration | null;
  /** sTER: the image holds a stereo pair, laid out for crossed or diverging eyes. */
  stereo: 'cross-fuse' | 'diverging-fuse' | null;
  /**
   * Every other ancillary chunk (private, unknown, or known but not read into
   * a field), as stored, in file order, with the side of PLTE and of the image
   * data it stood on. Encode writes each back there.
   */
  chunks: RawChunk[];
}

export interface RawChunk {
  /** Four ASCII letters; the first lower-case (ancillary). */
  type: string;
  data: Buffer;
  position: 'beforePLTE' | 'beforeIDAT' | 'afterIDAT';
}

export interface Chromaticities {
  red: [number, number];
  green: [number, number];
  blue: [number, number];
  whitePoint: [number, number];
}

export interface SuggestedPalette {
  name: string;
  sampleDepth: 8 | 16;
  /** [red, green, blue, alpha, frequency] at sampleDepth. */
  entries: Array<[number, number, number, number, number]>;
}

export interface PixelCalibration {
  purpose: string;
  x0: number;
  x1: number;
  equation: 'linear' | 'base-e' | 'arbitrary-base' | 'hyperbolic';
  unit: string;
  /** 2 (linear), 3 (base-e, arbitrary-base) or 4 (hyperbolic) numbers. */
  parameters: number[];
}

export interface Cicp {
  colorPrimaries: number;
  transferFunction: number;
  /** 0: PNG holds RGB only. */
  matrixCoefficients: 0;
  videoFullRange: 0 | 1;
}

export interface MasteringDisplay {
  red: [number, number];
  green: [number, number];
  blue: [number, number];
  whitePoint: [number, number];
  maxLuminance: number;
  minLuminance: number;
}

/** A decoded image: a plain object that can be posted to a worker. */
export interface Image extends ImageChunks {
  width: number;
  height: number;
  bitDepth: BitDepth;
  colorType: ColorType;
  channels: 1 | 2 | 3 | 4;
  interlaced: boolean;
  /** Bytes of one row in data. */
  rowBytes: number;
  /** height * rowBytes bytes: samples below 8 bits packed, 16-bit samples big-endian. */
  data: Buffer;
  /** libpng's warnings about the file (damaged ancillary chunks, skipped text). */
  warnings: string[];
  /** acTL of a valid animated PNG (the image is then its default image); else null. */
  animation: { frames: number; loops: number } | null;
}

/** What readHeader returns: everything but the pixels. */
export interface Header extends Omit<Image, 'data'> {
  data: null;
}

export interface DecodeOptions {
  /** 'raw' (default): the file's own rows. 'rgba8' / 'rgba16': every file expanded to RGBA. */
  format?: 'raw' | 'rgba8' | 'rgba16';
  /** 'fast' (default): the module's own decoder, byte for byte libpng's results; 'libpng': libpng itself. */
  engine?: 'fast' | 'libpng';
}

/** Pixels to encode: a decoded image, or plain pixels with their format. */
export interface ImageInput extends Partial<ImageChunks> {
  width: number;
  height: number;
  /** 16-bit samples: big-endian in bytes; in a Uint16Array or Int16Array one per element, in the machine's order. */
  data: Bytes;
  /** Default: the one type whose rows the data length fits at bitDepth (1 to 4 samples per pixel; palette when a palette is given). */
  colorType?: ColorType;
  /** Default 8, or 16 for a Uint16Array or Int16Array. */
  bitDepth?: BitDepth;
  /** Bytes from one row to the next in data; default: rows tightly packed. */
  stride?: number;
  /** data is premultiplied B, G, R, A (colorType 'rgba', 8-bit). */
  premultiplied?: boolean;
}

export type Filter = 'adaptive' | 'none' | 'sub' | 'up' | 'average' | 'paeth';

export interface EncodeOptions {
  /** zlib level 0-9; default 6. */
  level?: number;
  /** 'adaptive' (default, libpng's heuristic), one filter, or a list for libpng to choose among per row. */
  filter?: Filter | Filter[];
  /** zlib strategy (libpng engine only); default: libpng's own choice. */
  strategy?: 'default' | 'filtered' | 'huffman' | 'rle';
  /** 'fast' (default unless a strategy is given): own filters + libdeflate in parallel strips; 'libpng': libpng's writer. */
  engine?: 'fast' | 'libpng';
  /** Write Adam7-interlaced; default false. */
  interlace?: boolean;
}

/** A colour: channel values at the image's depth, a grey level or palette index, or '#rrggbb[aa]'. */
export type Color = number[] | number | string;

export interface Rectangle {
  x?: number;
  y?: number;
  width?: number;
  height?: number;
}

export interface CanvasOptions {
  width: number;
  height: number;
  /** Where the image's top-left corner goes; may be negative. Default 0. */
  x?: number;
  y?: number;
  /** Default: all channels 0 (transparent black, black, or palette index 0). */
  background?: Color;
}

export interface ExtendOptions {
  top?: number;
  right?: number;
  bottom?: number;
  left?: number;
  background?: Color;
}

export interface CopyOptions extends Rectangle {
  targetX?: number;
  targetY?: number;
}

export type PixelImage = Pick<Image, 'width' | 'height' | 'colorType' | 'data'> & Partial<Image>;

export type PngErrorCode = 'ERR_PNG_SIGNATURE' | 'ERR_PNG_CORRUPT' | 'ERR_PNG_TOO_LARGE' | 'ERR_PNG_MEMORY' | 'ERR_PNG_ENCODE' | 'ERR_PNG_APNG' | 'ERR_PNG_VERIFY';

export type OptimizeFilter = 'none' | 'sub' | 'up' | 'average' | 'paeth' | 'minsum' | 'entropy' | 'bigrams' | 'bigent' | 'brute';

export interface OptimizeOptions {
  /** 0 (fastest) to 6, or 'max' (zopfli on the best trials). Default 2. */
  level?: 0 | 1 | 2 | 3 | 4 | 5 | 6 | 'max';
  /** Lossless format reductions (bit depth, grey, alpha, palette). Default true. */
  reduce?: boolean;
  /** 'keep' (default) the input's interlacing, false to remove Adam7, true to add it. */
  interlace?: 'keep' | boolean;
  /** Filter strategies to try instead of the level's. */
  filters?: OptimizeFilter | OptimizeFilter[];
  /** libdeflate level 1-12 or 'zopfli' instead of the level's. */
  effort?: number | 'zopfli';
  /** 'none' (default), 'safe' (text, tIME and private chunks), or ancillary chunk types to drop. */
  strip?: 'none' | 'safe' | string[];
  /** Let the colour of fully transparent pixels change. Default false. */
  alpha?: boolean;
  /** Stops optimizeAsync (which then rejects with an AbortError). */
  signal?: AbortSignal;
}

export class PngError extends Error {
  readonly name: 'PngError';
  readonly code: PngErrorCode;
  /** libpng's own reason, e.g. "IDAT: CRC error". */
  readonly reason: string;
}

export function decode(input: Bytes, options?: DecodeOptions): Image;
export function decodeAsync(input: Bytes, options?: DecodeOptions): Promise<Image>;
/**
 * decode, with the pixels written into `target` (checked for size first: RangeError ERR_OUT_OF_RANGE);
 * the image's data is a Buffer over the first bytes of `target`.
 */
export function decodeInto(input: Bytes, target: Uint8Array, options?: DecodeOptions): Image;
export function decodeIntoAsync(input: Bytes, target: Uint8Array, options?: DecodeOptions): Promise<Image>;
export function readHeader(input: Bytes, options?: Pick<DecodeOptions, 'engine'>): Header;
/** A smaller PNG with the same pixels and chunks, or the input itself when nothing smaller was found. */
export function optimize(input: Bytes, options?: OptimizeOptions): Buffer;
export function optimizeAsync(input: Bytes, options?: OptimizeOptions): Promise<Buffer>;
export function isPng(input: Bytes): boolean;
export function encode(image: ImageInput, options?: EncodeOptions): Buffer;
export function encodeAsync(image: ImageInput, options?: EncodeOptions): Promise<Buffer>;
export function readFile(path: string | Buffer | URL, options?: DecodeOptions): Promise<Image>;
export function writeFile(path: string | Buffer | URL, image: ImageInput, options?: EncodeOptions): Promise<void>;
export function crop<T extends PixelImage>(image: T, rectangle: Rectangle): T;
export function canvas<T extends PixelImage>(image: T, options: CanvasOptions): T;
export function extend<T extends PixelImage>(image: T, options: ExtendOptions): T;
export function fill<T extends PixelImage>(image: T, options: Rectangle & { color: Color }): T;
export function copy<T extends PixelImage>(source: PixelImage, target: T, options?: CopyOptions): T;

export type Dispose = 'none' | 'background' | 'previous';
export type Blend = 'source' | 'over';

/** The pixels of a frame: its own raw rows, or with compose the whole canvas in RGBA. */
export type FrameImage = Pick<Image, 'width' | 'height' | 'bitDepth' | 'colorType' | 'channels' | 'interlaced' | 'rowBytes' | 'data' | 'palette' | 'transparency'>;

export interface Frame {
  index: number;
  /** The frame's region on the canvas. */
  x: number;
  y: number;
  width: number;
  height: number;
  /** Milliseconds. */
  delay: number;
  /** The delay as stored, in seconds numerator / denominator (0 means 100). */
  delayNumerator: number;
  delayDenominator: number;
  dispose: Dispose;
  blend: Blend;
  /** The frame is the IDAT image. */
  isDefaultImage: boolean;
  image: FrameImage;
}

export interface Animation {
  width: number;
  height: number;
  bitDepth: BitDepth;
  colorType: ColorType;
  interlaced: boolean;
  /** 0: forever. */
  loops: number;
  defaultImageIsFrame: boolean;
  frames: Frame[];
  warnings: string[];
}

export interface FramesOptions {
  /** true: every frame as the full canvas after the disposal and blend rules, 8-bit RGBA (16-bit for 16-bit files). */
  compose?: boolean;
}

export interface AnimationFrameInput {
  data: Bytes;
  x?: number;
  y?: number;
  /** Default: the canvas from x (and y) on. */
  width?: number;
  height?: number;
  stride?: number;
  /** Milliseconds, or the stored fraction of a second. */
  delay?: number | { numerator: number; denominator: number };
  dispose?: Dispose;
  blend?: Blend;
}

export interface AnimationInput extends Partial<ImageChunks> {
  width: number;
  height: number;
  colorType?: ColorType;
  bitDepth?: BitDepth;
  premultiplied?: boolean;
  frames: AnimationFrameInput[];
  /** 0 (default): forever. */
  loops?: number;
  /** A still image for decoders without animation, not shown as a frame (canvas-sized rows). */
  defaultImage?: { data: Bytes; stride?: number };
}

export interface AnimationEncodeOptions extends EncodeOptions {
  /** Cut each frame (all full-canvas) to the box that changed from the frame before. */
  optimize?: boolean;
}

export function decodeFrames(input: Bytes, options?: FramesOptions): Animation;
export function decodeFramesAsync(input: Bytes, options?: FramesOptions): Promise<Animation>;
export function iterateFrames(input: Bytes, options?: FramesOptions): Generator<Frame, void, undefined>;
export function iterateFramesAsync(input: Bytes, options?: FramesOptions): AsyncGenerator<Frame, void, undefined>;
export function encodeAnimation(animation: AnimationInput, options?: AnimationEncodeOptions): Buffer;
export function encodeAnimationAsync(animation: AnimationInput, options?: AnimationEncodeOptions): Promise<Buffer>;

// The addon's native keys, unchanged.

export class __native_PngImage {
  constructor(buffer: Bytes);
  readonly data: Buffer;
  readonly bitDepth: number;
  readonly channels: number;
  readonly colorType: 'gray-scale' | 'rgb' | 'palette' | 'gray-scale-alpha' | 'rgba' | 'unknown';
  readonly height: number;
  readonly width: number;
  readonly interlaceType: 'none' | 'adam7' | 'unknown';
  readonly rowBytes: number;
  readonly offsetX: number;
  readonly offsetY: number;
  readonly pixelsPerMeterX: number;
  readonly pixelsPerMeterY: number;
  readonly time: { year: number; month: number; day: number; hour: number; minute: number; second: number } | undefined;
  readonly backgroundColor: { gray: number } | { red: number; green: number; blue: number } | { index: number } | undefined;
  readonly palette: Array<{ red: number; green: number; blue: number }> | undefined;
  readonly gamma: number | undefined;
}
export function __native_isPng(buffer: Bytes): boolean;
export function __native_encode(pixels: Bytes, width: number, height: number, hasAlpha: boolean,
  compressionLevel?: number, inputFormat?: number): Buffer;
export function __native_resize(source: Bytes, sourceWidth: number, sourceHeight: number, newWidth: number,
  newHeight: number, destX: number, destY: number, sourceX: number, sourceY: number, width: number, height: number,
  background: number[], bitDepth: number): Buffer;
export function __native_copy(source: Bytes, dest: Bytes, sourceWidth: number, sourceHeight: number, destWidth: number,
  destHeight: number, sourceX: number, sourceY: number, width: number, height: number, destX: number, destY: number): void;
export function __native_fill(buffer: Bytes, width: number, height: number, x: number, y: number, rectWidth: number,
  rectHeight: number, color: number[], bitDepth: number): void;
export function __native_encode_async(pixels: Bytes, width: number, height: number, hasAlpha: boolean,
  compressionLevel: number, inputFormat: number, callback: (result: Buffer | Error) => void): void;
export function __native_decode(input: Bytes, options?: { format?: 0 | 1 | 2; headerOnly?: boolean }): object;
export function __native_decode_async(input: Bytes, options: { format?: 0 | 1 | 2 } | undefined,
  callback: (err: Error | null, image?: object) => void): void;
export function __native_encode_image(data: Bytes, options: object): Buffer;
export function __native_encode_image_async(data: Bytes, options: object,
  callback: (err: Error | null, png?: Buffer) => void): void;
export function __native_decode_frames(input: Bytes,
  options?: { compose?: boolean; start?: number; count?: number; partial?: boolean; canvas?: Bytes; resume?: object | null }): object;
export function __native_decode_frames_async(input: Bytes,
  options: { compose?: boolean; start?: number; count?: number; partial?: boolean; canvas?: Bytes; resume?: object | null } | undefined,
  callback: (err: Error | null, frames?: object) => void): void;
export function __native_encode_animation(options: object, frames: object[]): Buffer;
export function __native_encode_animation_async(options: object, frames: object[],
  callback: (err: Error | null, png?: Buffer) => void): void;
export function __native_optimize(input: Bytes, options?: object): [Buffer | undefined, string];
export function __native_optimize_async(input: Bytes, options: object | undefined, cancel: Uint8Array,
  callback: (err: Error | null, result?: [Buffer | undefined, string]) => void): void;

declare const pngmill: {
  decode: typeof decode;
  decodeAsync: typeof decodeAsync;
  decodeInto: typeof decodeInto;
  decodeIntoAsync: typeof decodeIntoAsync;
  readHeader: typeof readHeader;
  isPng: typeof isPng;
  encode: typeof encode;
  encodeAsync: typeof encodeAsync;
  optimize: typeof optimize;
  optimizeAsync: typeof optimizeAsync;
  readFile: typeof readFile;
  writeFile: typeof writeFile;
  crop: typeof crop;
  canvas: typeof canvas;
  extend: typeof extend;
  fill: typeof fill;
  copy: typeof copy;
  PngError: typeof PngError;
  decodeFrames: typeof decodeFrames;
  decodeFramesAsync: typeof decodeFramesAsync;
  iterateFrames: typeof iterateFrames;
  iterateFramesAsync: typeof iterateFramesAsync;
  encodeAnimation: typeof encodeAnimation;
  encodeAnimationAsync: typeof encodeAnimationAsync;
};
export default pngmill;
