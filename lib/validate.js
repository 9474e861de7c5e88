'use strict';
// Argument checks shared by every public function. Each rule takes the value
// and the name to report, and returns the value to use or throws the error a
// Node.js user expects (see errors.js). Options are checked through a table of
// rules per function, so the accepted options read as data.
const { invalidType, invalidValue, outOfRange, unknownKey } = require('./errors');

const isObject = (value) => typeof value === 'object' && value !== null;
const isBytes = (value) => ArrayBuffer.isView(value);

// Integers from min to max inclusive.
function integer(min, max) {
  return (value, name) => {
    if (typeof value !== 'number') throw invalidType(name, 'of type number', value);
    if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
    if (value < min || value > max) throw outOfRange(name, `>= ${min} && <= ${max}`, value);
    return value;
  };
}

function finiteNumber(value, name) {
  if (typeof value !== 'number') throw invalidType(name, 'of type number', value);
  if (!Number.isFinite(value)) throw outOfRange(name, 'a finite number', value);
  return value;
}

function boolean(value, name) {
  if (typeof value !== 'boolean') throw invalidType(name, 'of type boolean', value);
  return value;
}

function string(value, name) {
  if (typeof value !== 'string') throw invalidType(name, 'of type string', value);
  return value;
}

// One of a fixed list of strings.
function oneOf(list) {
  return (value, name) => {
    if (typeof value !== 'string') throw invalidType(name, 'of type string', value);
    if (!list.includes(value)) throw invalidValue(name, `must be one of ${list.map((v) => `'${v}'`).join(', ')}`, value);
    return value;
  };
}

// A Buffer, TypedArray or DataView.
function bytes(value, name) {
  if (!isBytes(value)) throw invalidType(name, 'an instance of Buffer, TypedArray, or DataView', value);
  return value;
}

function object(value, name) {
  if (!isObject(value)) throw invalidType(name, 'of type object', value);
  return value;
}

// An array of `min` to `max` entries, as a dense copy with each entry read
// once (and passed through `entry` when given, which names it by its index):
// the length is checked before any entry is read (a sparse array's length
// says nothing about the memory behind it), a hole comes out as undefined
// instead of being skipped, and later changes to the caller's array (an
// entry's getter pushing more) do not reach the copy.
function array(value, name, { min = 0, max, entry }) {
  if (!Array.isArray(value)) throw invalidType(name, 'an instance of Array', value);
  const { length } = value;
  if (typeof length !== 'number' || length < min || length > max) {
    throw outOfRange(`${name}.length`, `>= ${min} && <= ${max}`, length);
  }
  const out = [];
  for (let i = 0; i < length; i++) out.push(entry ? entry(value[i], `${name}[${i}]`) : value[i]);
  return out;
}

// An absent value (undefined, or null when `nullable`) gives `fallback`;
// anything else goes through `rule`.
function optional(rule, fallback, { nullable = true } = {}) {
  return (value, name) => {
    if (value === undefined || (nullable && value === null)) return fallback;
    return rule(value, name);
  };
}

// Checks the fields of `options` (an object, or undefined for all defaults)
// with the table `rules` ({ field: rule }) and returns a new object with the
// values to use. Fields not in the table are ignored.
function fields(options, name, rules) {
  // A Buffer or typed array is an object too, but not one of options: its
  // indices would be walked as keys.
  if (options !== undefined && (!isObject(options) || isBytes(options))) {
    throw invalidType(name, 'of type object', options);
  }
  const source = options || {};
  const out = {};
  for (const key of Object.keys(rules)) out[key] = rules[key](source[key], `${name}.${key}`);
  return out;
}

// The option keys of every public function: any other key is refused, since
// an option misspelt or borrowed from another library would otherwise be
// ignored without a word. One row per function; the options of a function
// that forwards them (readFile to decodeAsync, writeFile to encodeAsync) are
// those of the function they reach.
const DECODE_KEYS = ['format', 'engine'];
const ENCODE_KEYS = ['level', 'filter', 'strategy', 'interlace', 'engine'];
const RECTANGLE_KEYS = ['x', 'y', 'width', 'height'];
const FRAMES_KEYS = ['compose'];
const OPTIMIZE_KEYS = ['level', 'reduce', 'interlace', 'filters', 'effort', 'strip', 'alpha', 'signal'];
const OPTION_KEYS = {
  decode: DECODE_KEYS,
  decodeAsync: DECODE_KEYS,
  decodeInto: DECODE_KEYS,
  decodeIntoAsync: DECODE_KEYS,
  readHeader: ['engine'],
  readFile: DECODE_KEYS,
  encode: ENCODE_KEYS,
  encodeAsync: ENCODE_KEYS,
  writeFile: ENCODE_KEYS,
  crop: RECTANGLE_KEYS,
  canvas: ['width', 'height', 'x', 'y', 'background'],
  extend: ['top', 'right', 'bottom', 'left', 'background'],
  fill: [...RECTANGLE_KEYS, 'color'],
  copy: [...RECTANGLE_KEYS, 'targetX', 'targetY'],
  decodeFrames: FRAMES_KEYS,
  decodeFramesAsync: FRAMES_KEYS,
  iterateFrames: FRAMES_KEYS,
  iterateFramesAsync: FRAMES_KEYS,
  encodeAnimation: [...ENCODE_KEYS, 'optimize'],
  encodeAnimationAsync: [...ENCODE_KEYS, 'optimize'],
  optimize: OPTIMIZE_KEYS,
  optimizeAsync: OPTIMIZE_KEYS,
};

// Keys other image libraries use, and what the same thing is called here:
// for every function ('*') and for some alone. A hint is given only when the
// function has the option it names.
const FORMAT_HINT = "format: 'rgba8'";
const KEY_HINTS = {
  '*': {
    compressionLevel: 'level', deflateLevel: 'level', zlibLevel: 'level', quality: 'level', effort: 'level',
    filterType: 'filter', filters: 'filter', deflateStrategy: 'strategy', zlibStrategy: 'strategy',
    adam7: 'interlace', interlaced: 'interlace', progressive: 'interlace',
    colorType: FORMAT_HINT, colourType: FORMAT_HINT, bitDepth: FORMAT_HINT, rgba: FORMAT_HINT,
    checkCRC: 'engine', w: 'width', h: 'height', colour: 'color', fillColor: 'color',
    dx: 'targetX', dy: 'targetY', animated: 'compose',
  },
  crop: { left: 'x', top: 'y' },
  fill: { left: 'x', top: 'y', background: 'color' },
  copy: { left: 'x', top: 'y', sourceX: 'x', sourceY: 'y', destX: 'targetX', destY: 'targetY' },
  canvas: { left: 'x', top: 'y', color: 'background' },
  extend: { color: 'background' },
};

// Levenshtein distance, bounded: past `limit` the exact figure is of no use.
function distance(a, b, limit) {
  if (Math.abs(a.length - b.length) > limit) return limit + 1;
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const row = [i];
    for (let j = 1; j <= b.length; j++) {
      row[j] = Math.min(previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    previous = row;
  }
  return previous[b.length];
}

// The option meant by an unknown key: a known name from another library, the
// same name in another case, or one a typing slip away.
function suggestion(key, known, hints) {
  const hint = hints[key];
  if (hint !== undefined) {
    const option = hint.split(':')[0];
    if (known.includes(option)) return hint.includes(':') ? hint : `'${hint}'`;
  }
  const lower = key.toLowerCase();
  const same = known.find((k) => k.toLowerCase() === lower);
  if (same) return `'${same}'`;
  const limit = key.length <= 4 ? 1 : 2;
  let best;
  let bestDistance = limit + 1;
  for (const k of known) {
    const d = distance(lower, k.toLowerCase(), limit);
    if (d < bestDistance) [best, bestDistance] = [k, d];
  }
  return best && `'${best}'`;
}

// `options` of the public function `fn`: undefined, or an object whose every
// own key is one of the function's options. Returns `options`.
function options(fn, value, name = 'options') {
  if (value === undefined) return value;
  // A Buffer's indices would be listed as keys, millions of them.
  if (!isObject(value) || isBytes(value)) throw invalidType(name, 'of type object', value);
  const known = OPTION_KEYS[fn];
  if (known === undefined) throw new Error(`pngmill: ${fn} has no row in OPTION_KEYS (lib/validate.js)`);
  for (const key of Object.keys(value)) {
    if (known.includes(key)) continue;
    const meant = suggestion(key, known, { ...KEY_HINTS['*'], ...KEY_HINTS[fn] });
    const tail = meant ? `did you mean ${meant}?` : `its options are ${known.map((k) => `'${k}'`).join(', ')}`;
    throw unknownKey(`'${key}' is not an option of ${fn}; ${tail}`);
  }
  return value;
}

module.exports = {
  OPTION_KEYS,
  options,
  isObject,
  isBytes,
  integer,
  finiteNumber,
  boolean,
  string,
  oneOf,
  bytes,
  object,
  array,
  optional,
  fields,
  uint8: integer(0, 255),
  uint16: integer(0, 65535),
  uint32: integer(0, 2 ** 32 - 1),
  // PNG's four-byte unsigned fields.
  uint31: integer(0, 2 ** 31 - 1),
  int32: integer(-(2 ** 31), 2 ** 31 - 1),
};
