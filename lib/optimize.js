'use strict';
// optimize and optimizeAsync: PNG bytes in, smaller PNG bytes out with the
// same pixels and chunks (see src/optimize/optimize.h), or the input itself
// when nothing smaller was found.
const native = require('./native');
const { fromNative, invalidType, invalidValue } = require('./errors');
const v = require('./validate');
const { MAX_CHUNKS } = require('./format');

// Bit i of the addon's filter mask is strategy i.
const FILTERS = ['none', 'sub', 'up', 'average', 'paeth', 'minsum', 'entropy', 'bigrams', 'bigent', 'brute'];
const MAX_LEVEL = 7;
const ZOPFLI = 13;

function level(value, name) {
  if (value === undefined) return 2;
  if (value === 'max') return MAX_LEVEL;
  if (typeof value === 'string') throw invalidValue(name, "must be 0 to 6 or 'max'", value);
  return v.integer(0, 6)(value, name);
}

function filters(value, name) {
  if (value === undefined) return 0;
  if (Array.isArray(value) && value.length === 0) throw invalidValue(name, 'must not be an empty list', value);
  // A list names each filter at most once; a longer one is refused unread.
  const list = Array.isArray(value) ? v.array(value, name, { max: FILTERS.length }) : [value];
  let mask = 0;
  list.forEach((filter, i) => {
    mask |= 1 << FILTERS.indexOf(v.oneOf(FILTERS)(filter, Array.isArray(value) ? `${name}[${i}]` : name));
  });
  return mask;
}

function effort(value, name) {
  if (value === undefined) return 0;
  if (value === 'zopfli') return ZOPFLI;
  if (typeof value === 'string') throw invalidValue(name, "must be 1 to 12 or 'zopfli'", value);
  return v.integer(1, 12)(value, name);
}

function interlace(value, name) {
  if (value === undefined || value === 'keep') return -1;
  if (typeof value !== 'boolean') throw invalidValue(name, "must be 'keep', true or false", value);
  return value ? 1 : 0;
}

// 'none', 'safe' (text, tIME and private chunks), or a list of ancillary
// chunk types to drop.
function strip(value, name) {
  if (value === undefined || value === 'none') return { stripSafe: false, stripTypes: '' };
  if (value === 'safe') return { stripSafe: true, stripTypes: '' };
  if (!Array.isArray(value)) throw invalidValue(name, "must be 'none', 'safe' or a list of chunk types", value);
  const types = v.array(value, name, { max: MAX_CHUNKS }).map((type, i) => {
    const at = `${name}[${i}]`;
    v.string(type, at);
    if (!/^[A-Za-z]{4}$/.test(type)) throw invalidValue(at, 'must be a chunk type of four letters', type);
    if (type.charCodeAt(0) < 97) throw invalidValue(at, 'must be an ancillary chunk type (first letter lower-case)', type);
    return type;
  });
  return { stripSafe: false, stripTypes: types.join('') };
}

function signal(value, name) {
  if (value === undefined) return undefined;
  if (!v.isObject(value) || typeof value.aborted !== 'boolean' || typeof value.addEventListener !== 'function') {
    throw invalidType(name, 'an instance of AbortSignal', value);
  }
  return value;
}

const optimizeOptions = {
  level,
  reduce: v.optional(v.boolean, true),
  interlace,
  filters,
  effort,
  strip,
  alpha: v.optional(v.boolean, false),
  signal,
};

function prepare(fn, input, options) {
  v.bytes(input, 'input');
  const o = v.fields(v.options(fn, options), 'options', optimizeOptions);
  const settings = {
    level: o.level,
    reduce: o.reduce,
    interlace: o.interlace,
    filters: o.filters,
    effort: o.effort,
    alpha: o.alpha,
    ...o.strip,
  };
  return { settings, signal: o.signal };
}

// The input as a Buffer (the same memory), for "nothing smaller".
function asBuffer(input) {
  return Buffer.isBuffer(input) ? input : Buffer.from(input.buffer, input.byteOffset, input.byteLength);
}

function abortError(signal, caller) {
  const error = new Error('The operation was aborted');
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  if (signal && signal.reason !== undefined) error.cause = signal.reason;
  if (caller) Error.captureStackTrace(error, caller);
  return error;
}

function optimize(input, options) {
  const { settings, signal: abort } = prepare('optimize', input, options);
  if (abort && abort.aborted) throw abortError(abort, optimize);
  let result;
  try {
    result = native.__native_optimize(input, settings);
  } catch (err) {
    throw fromNative(err, optimize);
  }
  return result[0] === undefined ? asBuffer(input) : result[0];
}

function optimizeAsync(input, options) {
  let prepared;
  try {
    prepared = prepare('optimizeAsync', input, options);
  } catch (err) {
    return Promise.reject(err);
  }
  const { settings, signal: abort } = prepared;
  const site = {};
  Error.captureStackTrace(site, optimizeAsync);
  const withSite = (error) => {
    if (error instanceof Error && typeof site.stack === 'string') {
      error.stack = `${error.name}: ${error.message}${site.stack.slice(site.stack.indexOf('\n'))}`;
    }
    return error;
  };
  if (abort && abort.aborted) return Promise.reject(withSite(abortError(abort)));
  // Byte 0 set asks the addon to stop at its next job; the promise settles
  // at once.
  const cancel = new Uint8Array(1);
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      Atomics.store(cancel, 0, 1);
      reject(withSite(abortError(abort)));
    };
    if (abort) abort.addEventListener('abort', onAbort, { once: true });
    try {
      native.__native_optimize_async(input, settings, cancel, (err, result) => {
        if (abort) abort.removeEventListener('abort', onAbort);
        if (err) reject(withSite(err.code === 'ABORT_ERR' ? abortError(abort) : fromNative(err)));
        else resolve(result[0] === undefined ? asBuffer(input) : result[0]);
      });
    } catch (err) {
      if (abort) abort.removeEventListener('abort', onAbort);
      reject(withSite(fromNative(err)));
    }
  });
}

module.exports = { optimize, optimizeAsync, FILTERS };
