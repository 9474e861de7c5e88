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
}

/** What readHeader returns: everything but the pixels. */
export interface Header extends Omit<Image, 'data'> {
  data: null;
}

export interface DecodeOptions {
  /** 'raw' (default): the file's own rows. 'rgba8' / 'rgba16': every file expanded to RGBA. */
  format?: 'raw' | 'rgba8' | 'rgba16';
}

/** Pixels to encode: a decoded image, or plain pixels with their format. */
export interface ImageInput extends Partial<ImageChunks> {
  width: number;
  height: number;
  data: Bytes;
  /** Default: from the data length at 8 bits (1 to 4 bytes per pixel). */
  colorType?: ColorType;
  /** Default 8. */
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

export type PngErrorCode = 'ERR_PNG_SIGNATURE' | 'ERR_PNG_CORRUPT' | 'ERR_PNG_TOO_LARGE' | 'ERR_PNG_MEMORY' | 'ERR_PNG_ENCODE';

export class PngError extends Error {
  readonly name: 'PngError';
  readonly code: PngErrorCode;
  /** libpng's own reason, e.g. "IDAT: CRC error". */
  readonly reason: string;
}

export function decode(input: Bytes, options?: DecodeOptions): Image;
export function decodeAsync(input: Bytes, options?: DecodeOptions): Promise<Image>;
export function readHeader(input: Bytes): Header;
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

declare const pngmill: {
  decode: typeof decode;
  decodeAsync: typeof decodeAsync;
  readHeader: typeof readHeader;
  isPng: typeof isPng;
  encode: typeof encode;
  encodeAsync: typeof encodeAsync;
  readFile: typeof readFile;
  writeFile: typeof writeFile;
  crop: typeof crop;
  canvas: typeof canvas;
  extend: typeof extend;
  fill: typeof fill;
  copy: typeof copy;
  PngError: typeof PngError;
};
export default pngmill;
