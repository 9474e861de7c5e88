'use strict';
// The ancillary chunks an image carries beyond what the addon reads into
// values: cHRM, sBIT, sPLT, hIST, sCAL, pCAL and sTER as fields, every other
// chunk as { type, data, position } in `image.chunks`, and the record that
// lets encode write a decoded image's chunks back exactly as the file held
// them.
//
// The record: decode keeps, for each field that comes from chunks, a copy of
// the value it returned and the chunks (bytes and position) it came from. As
// long as the field still holds that value, and the pixel format the chunk
// depends on is the file's, encode writes those chunks again as they were,
// whatever its own checks would say of the value (a gAMA of 0.45454 beside
// sRGB, a tRNS wider than the bit depth, a keyword libpng reads but would not
// write). A field set to anything else is written from its value, checked.
// The record hangs, not enumerable, on the `chunks` array, so that it follows
// the image through `{ ...image }`.
const crypto = require('crypto');
const { COLOR_NAMES, COLOR_TYPES: COLOR_CODES, MAX_CHUNKS } = require('./format');

const POSITIONS = ['beforePLTE', 'beforeIDAT', 'afterIDAT'];
const RECORD = Symbol('pngmill.decodedChunks');
// Where each chunk a decode returned stood in its file, for writing them
// back in their order.
const ORDINAL = new WeakMap();

// The field each chunk type feeds.
const FIELD_OF = {
  tRNS: 'transparency', gAMA: 'gamma', sRGB: 'srgb', iCCP: 'iccProfile', bKGD: 'background',
  pHYs: 'density', oFFs: 'offset', tIME: 'time', tEXt: 'text', zTXt: 'text', iTXt: 'text',
  eXIf: 'exif', cICP: 'cicp', mDCV: 'mdcv', cLLI: 'clli',
  cHRM: 'chromaticities', sBIT: 'significantBits', sPLT: 'suggestedPalettes', hIST: 'histogram',
  sCAL: 'physicalScale', pCAL: 'pixelCalibration', sTER: 'stereo',
};
const RECORDED = [...new Set(Object.values(FIELD_OF))];
// Fields whose chunk is only true of the file's colour type, depth and palette.
const FORMAT_BOUND = new Set(['transparency', 'background', 'significantBits', 'histogram']);

const PCAL_EQUATIONS = ['linear', 'base-e', 'arbitrary-base', 'hyperbolic'];
const PCAL_PARAMETERS = [2, 3, 3, 4];
const SCAL_UNITS = [undefined, 'meter', 'radian'];
const STEREO_MODES = ['cross-fuse', 'diverging-fuse'];
const SBIT_COUNT = [1, 0, 3, 3, 2, 0, 4];

// Deep copies and comparisons of field values (plain data, Dates, Buffers).
// A large Buffer (an ICC profile or eXIf of up to 8 MB) is kept as a digest
// of its bytes rather than a copy the caller would never see.
const DIGEST_PAST = 64 * 1024;
class Digest {
  constructor(view) {
    this.length = view.byteLength;
    this.hash = Digest.of(view);
  }

  static of(view) {
    return crypto.createHash('sha256').update(new Uint8Array(view.buffer, view.byteOffset, view.byteLength)).digest('hex');
  }

  matches(view) {
    return ArrayBuffer.isView(view) && view.byteLength === this.length && Digest.of(view) === this.hash;
  }
}

function clone(value) {
  if (value === null || typeof value !== 'object') return value;
  if (value instanceof Date) return new Date(value.getTime());
  if (ArrayBuffer.isView(value) && value.byteLength > DIGEST_PAST) return new Digest(value);
  if (ArrayBuffer.isView(value)) return Buffer.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
  if (Array.isArray(value)) return value.map(clone);
  const out = {};
  for (const key of Object.keys(value)) out[key] = clone(value[key]);
  return out;
}

// `b` may hold digests (clone's), `a` not.
function same(a, b) {
  if (b instanceof Digest) return b.matches(a);
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') {
    return a === b || (Number.isNaN(a) && Number.isNaN(b));
  }
  if (a instanceof Date || b instanceof Date) {
    return a instanceof Date && b instanceof Date && Object.is(a.getTime(), b.getTime());
  }
  if (ArrayBuffer.isView(a) || ArrayBuffer.isView(b)) {
    if (!ArrayBuffer.isView(a) || !ArrayBuffer.isView(b) || a.byteLength !== b.byteLength) return false;
    return Buffer.compare(new Uint8Array(a.buffer, a.byteOffset, a.byteLength),
      new Uint8Array(b.buffer, b.byteOffset, b.byteLength)) === 0;
  }
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && same(a[key], b[key]));
}

// ---- Reading ----------------------------------------------------------

const latin1 = (bytes) => bytes.toString('latin1');
// The bytes up to the next NUL from `at`, and where the next field starts.
function field(data, at) {
  const end = data.indexOf(0, at);
  return end < 0 ? null : { text: latin1(data.subarray(at, end)), next: end + 1 };
}
// A PNG floating-point string: digits, a point and an exponent, no sign.
const FLOAT = /^[+]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const positive = (text) => FLOAT.test(text) && Number(text) > 0 && Number.isFinite(Number(text));

function parseChrm(d) {
  if (d.length !== 32) return undefined;
  const values = [];
  for (let i = 0; i < 8; i++) {
    const n = d.readUInt32BE(i * 4);
    if (n > 0x7fffffff) return undefined;
    values.push(n / 100000);
  }
  return { red: values.slice(2, 4), green: values.slice(4, 6), blue: values.slice(6, 8), whitePoint: values.slice(0, 2) };
}

function parseSbit(d, file) {
  if (d.length !== SBIT_COUNT[file.colorType]) return undefined;
  const max = file.colorType === 3 ? 8 : file.bitDepth;
  const bits = [...d];
  return bits.every((b) => b >= 1 && b <= max) ? bits : undefined;
}

// Each parsed entry is a JS array of its own, some 100 bytes of heap where
// the file spends 6 or 10: a decode parses at most this many entries in
// all, so that what a file's palettes cost stays within the margin of the
// memory rule. A palette past it stays a chunk in `image.chunks`, as bytes.
const MAX_PALETTE_ENTRIES = 2 ** 17;
const OVER_BUDGET = {};

// `left`: how many entries the budget still allows.
function parseSplt(d, left) {
  const name = field(d, 0);
  if (!name || name.text.length < 1 || name.text.length > 79 || name.next >= d.length) return undefined;
  const depth = d[name.next];
  const size = depth === 8 ? 6 : depth === 16 ? 10 : 0;
  const rest = d.length - name.next - 1;
  if (size === 0 || rest % size !== 0) return undefined;
  if (rest / size > left) return OVER_BUDGET;
  const entries = [];
  for (let at = name.next + 1; at < d.length; at += size) {
    entries.push(depth === 8
      ? [d[at], d[at + 1], d[at + 2], d[at + 3], d.readUInt16BE(at + 4)]
      : [d.readUInt16BE(at), d.readUInt16BE(at + 2), d.readUInt16BE(at + 4), d.readUInt16BE(at + 6), d.readUInt16BE(at + 8)]);
  }
  return { name: name.text, sampleDepth: depth, entries };
}

function parseHist(d, entries) {
  if (entries === 0 || d.length !== entries * 2) return undefined;
  const out = [];
  for (let i = 0; i < d.length; i += 2) out.push(d.readUInt16BE(i));
  return out;
}

function parseScal(d) {
  if (d.length < 4 || !SCAL_UNITS[d[0]]) return undefined;
  const x = field(d, 1);
  if (!x) return undefined;
  const y = latin1(d.subarray(x.next));
  if (!positive(x.text) || !positive(y)) return undefined;
  return { unit: SCAL_UNITS[d[0]], x: Number(x.text), y: Number(y) };
}

function parsePcal(d) {
  const purpose = field(d, 0);
  if (!purpose || purpose.text.length < 1 || purpose.text.length > 79 || d.length < purpose.next + 10) return undefined;
  let at = purpose.next;
  const x0 = d.readInt32BE(at);
  const x1 = d.readInt32BE(at + 4);
  const type = d[at + 8];
  const count = d[at + 9];
  if (type > 3 || count !== PCAL_PARAMETERS[type] || x0 === x1) return undefined;
  at += 10;
  const unit = field(d, at);
  if (!unit) return undefined;
  const parameters = latin1(d.subarray(unit.next)).split('\0');
  if (parameters.length !== count || !parameters.every((p) => /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(p))) return undefined;
  return { purpose: purpose.text, x0, x1, equation: PCAL_EQUATIONS[type], unit: unit.text, parameters: parameters.map(Number) };
}

// The fields of the chunks the addon hands over as bytes, and the chunks
// that stay bytes. `file` is the IHDR ({ colorType, bitDepth } as codes),
// `paletteEntries` the PLTE's; what is left unparsed for its size is named
// in `warnings`.
function readChunks(raw, file, paletteEntries, warnings) {
  const out = {
    chromaticities: null, significantBits: null, suggestedPalettes: [], histogram: null,
    physicalScale: null, pixelCalibration: null, stereo: null,
  };
  const chunks = [];
  const sources = new Map();
  const sourceOf = (name, chunk) => {
    const list = sources.get(name);
    if (list === undefined) sources.set(name, [chunk]);
    else list.push(chunk);
  };
  let entriesLeft = MAX_PALETTE_ENTRIES;
  let unparsed = 0;
  raw.forEach((entry, ordinal) => {
    const { type, data } = entry;
    const position = POSITIONS[entry.position];
    const chunk = { type, data, position };
    ORDINAL.set(chunk, ordinal);
    const name = FIELD_OF[type];
    if (entry.read) {
      sourceOf(name, chunk);
      return;
    }
    let value;
    const beforeIdat = position !== 'afterIDAT';
    const beforePlte = position === 'beforePLTE';
    switch (type) {
      case 'cHRM': value = beforePlte && out.chromaticities === null ? parseChrm(data) : undefined; break;
      case 'sBIT': value = beforePlte && out.significantBits === null ? parseSbit(data, file) : undefined; break;
      case 'sPLT':
        value = beforeIdat ? parseSplt(data, entriesLeft) : undefined;
        if (value === OVER_BUDGET) {
          value = undefined;
          unparsed++;
        } else if (value !== undefined) {
          entriesLeft -= value.entries.length;
        }
        break;
      case 'hIST': value = position === 'beforeIDAT' && out.histogram === null ? parseHist(data, paletteEntries) : undefined; break;
      case 'sCAL': value = beforeIdat && out.physicalScale === null ? parseScal(data) : undefined; break;
      case 'pCAL': value = beforeIdat && out.pixelCalibration === null ? parsePcal(data) : undefined; break;
      case 'sTER': value = beforeIdat && out.stereo === null && data.length === 1 ? STEREO_MODES[data[0]] : undefined; break;
      default: break;
    }
    if (value === undefined) {
      chunks.push(chunk);
      return;
    }
    if (name === 'suggestedPalettes') out.suggestedPalettes.push(value);
    else out[name] = value;
    sourceOf(name, chunk);
  });
  out.chunks = chunks;
  if (unparsed > 0) {
    warnings.push(`sPLT: ${unparsed} suggested palette${unparsed > 1 ? 's' : ''} past the budget of ` +
      `${MAX_PALETTE_ENTRIES} parsed entries, kept as bytes in chunks`);
  }
  return { fields: out, sources };
}

// sBIT for the RGBA formats: one count per R, G, B, A at the output depth.
function significantBitsFor(bits, file, format) {
  if (bits === null || format === 'raw') return bits;
  const depth = format === 'rgba8' ? 8 : 16;
  const fileDepth = file.colorType === 3 ? 8 : file.bitDepth;
  let rgba;
  switch (file.colorType) {
    case 0: rgba = [bits[0], bits[0], bits[0], fileDepth]; break;
    case 4: rgba = [bits[0], bits[0], bits[0], bits[1]]; break;
    case 2: case 3: rgba = [...bits, fileDepth]; break;
    default: rgba = [...bits]; break;
  }
  return rgba.map((b) => Math.min(b, depth));
}

// Whether any field that the addon reads from a chunk (the types of
// FIELD_OF that readChunks hands on as `read`) holds a value, each field
// read by its name: looked up in a loop, the twenty recorded fields cost a
// small image's decode some 0.2 us, and most images carry none of them.
function fromAddon(image) {
  return image.transparency !== null || image.gamma !== null || image.srgb !== null || image.iccProfile !== null ||
    image.background !== null || image.density !== null || image.offset !== null || image.time !== null ||
    image.text.length > 0 || image.exif !== null || image.cicp !== null || image.mdcv !== null || image.clli !== null;
}

// Fixes the record of a decoded image (its fields as returned) onto
// image.chunks.
function record(image, sources, file) {
  const fields = {};
  let empty = true;
  // The fields readChunks parses hold a value only with their chunks in
  // `sources`: with none there and no value from the addon, there is no
  // field to record.
  const any = sources.size > 0 || fromAddon(image);
  for (const name of any ? RECORDED : []) {
    const value = image[name];
    // Most files carry few of these chunks: an absent field costs one look.
    if (value === null || (Array.isArray(value) && value.length === 0)) {
      if (sources.size === 0 || !sources.has(name)) continue;
    }
    const chunks = sources.get(name) || [];
    // The palettes are not copied (a copy would double their heap): encode
    // parses their chunks again to compare.
    fields[name] = name === 'suggestedPalettes' ? { chunks } : { value: clone(value), chunks };
    empty = false;
  }
  // A record with no fields changes what encode writes only through the
  // palette (the indices kept as stored): for any other file it is left out,
  // as a defined property costs a small image's decode more than the rest of
  // this layer.
  if (empty && file.colorType !== 3) return;
  Object.defineProperty(image.chunks, RECORD, {
    value: { colorType: COLOR_NAMES[file.colorType], bitDepth: file.bitDepth, palette: clone(image.palette), fields },
    writable: false,
    enumerable: false,
    configurable: false,
  });
}

module.exports = {
  MAX_PALETTE_ENTRIES, POSITIONS, RECORD, FIELD_OF, FORMAT_BOUND, PCAL_EQUATIONS, SCAL_UNITS, STEREO_MODES, SBIT_COUNT,
  clone, same, readChunks, significantBitsFor, record, fromAddon,
};

// ---- Writing ----------------------------------------------------------

const { invalidType, invalidValue, outOfRange } = require('./errors');
const v = require('./validate');

const CHUNK_TYPE = /^[a-z][A-Za-z]{3}$/;
const ANIMATION = new Set(['acTL', 'fcTL', 'fdAT']);

function keywordBytes(value, name) {
  v.string(value, name);
  if (value.length < 1 || value.length > 79 || !/^[\u0020-\u007e\u00a1-\u00ff]+$/.test(value) ||
      /^ | $| {2}/.test(value)) {
    throw invalidValue(name, 'must be 1 to 79 printable Latin-1 characters without leading, trailing or double spaces', value);
  }
  return Buffer.from(value, 'latin1');
}

function pair(value, name, scale, max) {
  if (!Array.isArray(value) || value.length !== 2) throw invalidType(name, 'an [x, y] array', value);
  return v.array(value, name, { max: 2 }).map((c, i) => {
    const units = Math.round(v.finiteNumber(c, `${name}[${i}]`) * scale);
    if (units < 0 || units > max) throw outOfRange(`${name}[${i}]`, `>= 0 && <= ${max / scale}`, c);
    return units;
  });
}

// A number as PNG writes floating point: ASCII, no sign for a positive one.
function floatText(value, name, { positiveOnly }) {
  v.finiteNumber(value, name);
  if (positiveOnly && !(value > 0)) throw outOfRange(name, '> 0', value);
  return String(value).replace('e+', 'e');
}

const uint32Bytes = (...values) => {
  const out = Buffer.alloc(values.length * 4);
  values.forEach((n, i) => out.writeUInt32BE(n, i * 4));
  return out;
};

// The chunk data of each hand-set field, checked against the format.
const WRITERS = {
  chromaticities(value, format, name) {
    v.object(value, name);
    const [wx, wy] = pair(value.whitePoint, `${name}.whitePoint`, 100000, 0x7fffffff);
    const [rx, ry] = pair(value.red, `${name}.red`, 100000, 0x7fffffff);
    const [gx, gy] = pair(value.green, `${name}.green`, 100000, 0x7fffffff);
    const [bx, by] = pair(value.blue, `${name}.blue`, 100000, 0x7fffffff);
    return [{ type: 'cHRM', position: 'beforePLTE', data: uint32Bytes(wx, wy, rx, ry, gx, gy, bx, by) }];
  },
  significantBits(value, format, name) {
    const count = format.colorType === 'palette' ? 3 : SBIT_COUNT[COLOR_CODES[format.colorType]];
    if (!Array.isArray(value) || value.length !== count) {
      throw invalidType(name, `an array of ${count} numbers for colorType '${format.colorType}'`, value);
    }
    const max = format.colorType === 'palette' ? 8 : format.bitDepth;
    const bits = v.array(value, name, { max: count });
    return [{ type: 'sBIT', position: 'beforePLTE', data: Buffer.from(bits.map((b, i) => v.integer(1, max)(b, `${name}[${i}]`))) }];
  },
  suggestedPalettes(value, format, name) {
    const names = new Set();
    return v.array(value, name, { max: MAX_CHUNKS }).map((palette, i) => {
      const at = `${name}[${i}]`;
      v.object(palette, at);
      const key = keywordBytes(palette.name, `${at}.name`);
      if (names.has(palette.name)) throw invalidValue(`${at}.name`, 'must differ from every other palette\'s name', palette.name);
      names.add(palette.name);
      const depth = v.integer(8, 16)(palette.sampleDepth, `${at}.sampleDepth`);
      if (depth !== 8 && depth !== 16) throw outOfRange(`${at}.sampleDepth`, '8 or 16', depth);
      const size = depth === 8 ? 6 : 10;
      // Each entry is read (a hole refused) before the chunk is allocated.
      const entries = v.array(palette.entries, `${at}.entries`, {
        max: Math.floor((2 ** 31 - 1 - key.length - 2) / size),
        entry: (entry, where) => {
          if (!Array.isArray(entry) || entry.length !== 5) throw invalidType(where, 'a [red, green, blue, alpha, frequency] array', entry);
          return v.array(entry, where, { max: 5 });
        },
      });
      const data = Buffer.alloc(key.length + 2 + entries.length * size);
      key.copy(data);
      data[key.length + 1] = depth;
      const sample = v.integer(0, 2 ** depth - 1);
      entries.forEach((entry, j) => {
        const where = `${at}.entries[${j}]`;
        let o = key.length + 2 + j * size;
        for (let k = 0; k < 4; k++) {
          const s = sample(entry[k], `${where}[${k}]`);
          if (depth === 8) data[o++] = s;
          else o = data.writeUInt16BE(s, o);
        }
        data.writeUInt16BE(v.uint16(entry[4], `${where}[4]`), o);
      });
      return { type: 'sPLT', position: 'beforeIDAT', data };
    });
  },
  histogram(value, format, name, image) {
    const entries = Array.isArray(image.palette) ? image.palette.length : 0;
    if (entries === 0) throw invalidValue(name, 'needs image.palette', value);
    if (!Array.isArray(value) || value.length !== entries) {
      throw invalidType(name, `an array of ${entries} numbers (one per palette entry)`, value);
    }
    const data = Buffer.alloc(entries * 2);
    v.array(value, name, { max: entries }).forEach((n, i) => data.writeUInt16BE(v.uint16(n, `${name}[${i}]`), i * 2));
    return [{ type: 'hIST', position: 'beforeIDAT', data }];
  },
  physicalScale(value, format, name) {
    v.object(value, name);
    const unit = SCAL_UNITS.indexOf(v.oneOf(['meter', 'radian'])(value.unit, `${name}.unit`));
    const x = floatText(value.x, `${name}.x`, { positiveOnly: true });
    const y = floatText(value.y, `${name}.y`, { positiveOnly: true });
    return [{ type: 'sCAL', position: 'beforeIDAT', data: Buffer.concat([Buffer.from([unit]), Buffer.from(`${x}\0${y}`, 'latin1')]) }];
  },
  pixelCalibration(value, format, name) {
    v.object(value, name);
    const purpose = keywordBytes(value.purpose, `${name}.purpose`);
    const x0 = v.int32(value.x0, `${name}.x0`);
    const x1 = v.int32(value.x1, `${name}.x1`);
    if (x0 === x1) throw invalidValue(`${name}.x1`, 'must differ from x0', x1);
    const type = PCAL_EQUATIONS.indexOf(v.oneOf(PCAL_EQUATIONS)(value.equation, `${name}.equation`));
    const unit = v.string(value.unit, `${name}.unit`);
    if (/[^\u0001-\u00ff]/.test(unit)) throw invalidValue(`${name}.unit`, 'must be Latin-1 without NUL', unit);
    const count = PCAL_PARAMETERS[type];
    if (!Array.isArray(value.parameters) || value.parameters.length !== count) {
      throw invalidType(`${name}.parameters`, `an array of ${count} numbers for equation '${value.equation}'`, value.parameters);
    }
    const params = v.array(value.parameters, `${name}.parameters`, { max: count }).map((p, i) => floatText(p, `${name}.parameters[${i}]`, { positiveOnly: false }));
    const head = Buffer.alloc(10);
    head.writeInt32BE(x0, 0);
    head.writeInt32BE(x1, 4);
    head[8] = type;
    head[9] = count;
    const data = Buffer.concat([purpose, Buffer.from([0]), head, Buffer.from(`${unit}\0${params.join('\0')}`, 'latin1')]);
    return [{ type: 'pCAL', position: 'beforeIDAT', data }];
  },
  stereo(value, format, name) {
    const mode = STEREO_MODES.indexOf(v.oneOf(STEREO_MODES)(value, name));
    return [{ type: 'sTER', position: 'beforeIDAT', data: Buffer.from([mode]) }];
  },
};

function userChunks(value) {
  if (value === undefined || value === null) return [];
  return v.array(value, 'image.chunks', { max: MAX_CHUNKS }).map((entry, i) => {
    const ordinal = v.isObject(entry) ? ORDINAL.get(entry) : undefined;
    const at = `image.chunks[${i}]`;
    v.object(entry, at);
    const type = v.string(entry.type, `${at}.type`);
    if (!CHUNK_TYPE.test(type) || ANIMATION.has(type)) {
      throw invalidValue(`${at}.type`, 'must be four ASCII letters naming an ancillary chunk (first letter lower-case), not acTL, fcTL or fdAT', type);
    }
    const data = v.bytes(entry.data, `${at}.data`);
    const position = v.oneOf(POSITIONS)(entry.position, `${at}.position`);
    return { type, data, position, ordinal };
  });
}

// What encode writes of the image's chunks beyond the fields it checks and
// writes itself: `replayed` (fields written from the decoded file's chunks,
// which the caller leaves out), and `chunks` in the addon's form (position
// as a number), in order: the replayed chunks, the hand-set fields of this
// module, then image.chunks.
function chunksToWrite(image, format) {
  const recorded = Array.isArray(image.chunks) ? image.chunks[RECORD] : undefined;
  const replayed = new Set();
  const out = [];
  let formatKept = false;
  if (recorded) {
    formatKept = recorded.colorType === format.colorType && recorded.bitDepth === format.bitDepth &&
      same(image.palette === undefined ? null : image.palette, recorded.palette);
    for (const name of Object.keys(recorded.fields)) {
      const { chunks } = recorded.fields[name];
      const value = name === 'suggestedPalettes'
        ? chunks.map((chunk) => parseSplt(chunk.data, Infinity)) : recorded.fields[name].value;
      const current = image[name] === undefined ? (Array.isArray(value) ? value : null) : image[name];
      if (FORMAT_BOUND.has(name) && !formatKept) continue;
      if (!same(current, value)) continue;
      replayed.add(name);
      for (const chunk of chunks) out.push({ ...chunk, ordinal: ORDINAL.get(chunk) });
    }
  }
  for (const name of Object.keys(WRITERS)) {
    const value = image[name];
    if (replayed.has(name) || value === undefined || value === null) continue;
    if (Array.isArray(value) && value.length === 0 && name === 'suggestedPalettes') continue;
    out.push(...WRITERS[name](value, format, `image.${name}`, image));
  }
  out.push(...userChunks(image.chunks));
  // The decoded file's chunks in their order, then the others as given.
  const rank = (chunk) => (chunk.ordinal === undefined ? Infinity : chunk.ordinal);
  out.sort((a, b) => (rank(a) === rank(b) ? 0 : rank(a) < rank(b) ? -1 : 1));
  return {
    replayed,
    // A decoded palette image keeps its pixels as stored, indices past the
    // palette's end included.
    indicesAsStored: formatKept && format.colorType === 'palette',
    chunks: out.map(({ type, data, position }) => ({ type, data, position: POSITIONS.indexOf(position) })),
  };
}

module.exports.chunksToWrite = chunksToWrite;
