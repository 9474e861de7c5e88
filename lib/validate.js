'use strict';
// Argument checks shared by every public function. Each rule takes the value
// and the name to report, and returns the value to use or throws the error a
// Node.js user expects (see errors.js). Options are checked through a table of
// rules per function, so the accepted options read as data.
const { invalidType, invalidValue, outOfRange } = require('./errors');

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
  if (options !== undefined && !isObject(options)) throw invalidType(name, 'of type object', options);
  const source = options || {};
  const out = {};
  for (const key of Object.keys(rules)) out[key] = rules[key](source[key], `${name}.${key}`);
  return out;
}

module.exports = {
  isObject,
  isBytes,
  integer,
  finiteNumber,
  boolean,
  string,
  oneOf,
  bytes,
  object,
  optional,
  fields,
  uint8: integer(0, 255),
  uint16: integer(0, 65535),
  uint32: integer(0, 2 ** 32 - 1),
  // PNG's four-byte unsigned fields.
  uint31: integer(0, 2 ** 31 - 1),
  int32: integer(-(2 ** 31), 2 ** 31 - 1),
};
