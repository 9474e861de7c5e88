'use strict';
// The errors the public API throws: argument errors shaped like Node.js's own
// (TypeError or RangeError with a `code`), and PngError for files that cannot
// be decoded or images that cannot be encoded.
const { inspect } = require('util');

// A PNG that libpng refused, or an image the encoder cannot write. `code` is
// stable (ERR_PNG_SIGNATURE, ERR_PNG_CORRUPT, ERR_PNG_TOO_LARGE, ERR_PNG_MEMORY,
// ERR_PNG_ENCODE, ERR_PNG_VERIFY); `reason` is libpng's own text or the module's.
class PngError extends Error {
  constructor(code, reason) {
    super(pngMessage(code, reason));
    this.name = 'PngError';
    this.code = code;
    this.reason = reason;
  }
}

// "<title>[ '<file>']: <reason>", the reason left out where it only says the
// title again (the signature's "Not a PNG file").
function pngMessage(code, reason, file) {
  const title = MESSAGES[code] || 'PNG error';
  const head = file === undefined ? title : `${title} '${file}'`;
  return String(reason).toLowerCase() === title.toLowerCase() ? head : `${head}: ${reason}`;
}

// A failure while reading or writing the file at `file`, told with that
// path: a PngError names it in its message and `path`; a file-system error
// about the temporary file that writeFile renames over `file` names `file`.
function aboutFile(error, file, temporary) {
  if (!(error instanceof Error)) return error;
  const before = error.message;
  if (error instanceof PngError) {
    error.message = pngMessage(error.code, error.reason, file);
    error.path = file;
  } else if (temporary !== undefined && typeof error.path === 'string' && error.path === temporary) {
    // "ENOENT: no such file or directory, open '<temporary>'" (or rename
    // '<temporary>' -> '<file>') as "..., write '<file>'".
    const m = /^(\w+: [^,]*), /.exec(before);
    error.message = m ? `${m[1]}, write '${file}'` : `${before.split(temporary).join(file)}`;
    error.path = file;
    delete error.dest;
  } else {
    return error;
  }
  if (typeof error.stack === 'string' && error.stack.includes(before)) error.stack = error.stack.replace(before, error.message);
  return error;
}

const MESSAGES = {
  ERR_PNG_SIGNATURE: 'Not a PNG file',
  ERR_PNG_CORRUPT: 'Corrupt PNG file',
  ERR_PNG_TOO_LARGE: 'PNG image too large',
  ERR_PNG_MEMORY: 'Out of memory',
  ERR_PNG_ENCODE: 'Cannot encode PNG',
  ERR_PNG_APNG: 'Invalid animated PNG',
  ERR_PNG_VERIFY: 'Optimized file does not match its input',
};

// What was received, the way Node.js's own argument errors describe it.
function received(value) {
  if (value === null || value === undefined) return ` Received ${value}`;
  if (typeof value === 'function') return ` Received function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    const name = value.constructor && value.constructor.name;
    return name ? ` Received an instance of ${name}` : ` Received ${inspect(value, { depth: -1 })}`;
  }
  let shown = inspect(value, { colors: false });
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return ` Received type ${typeof value} (${shown})`;
}

function withCode(error, code, caller) {
  error.code = code;
  if (caller) Error.captureStackTrace(error, caller);
  return error;
}

// `name` must be <expected>: the value has the wrong type.
function invalidType(name, expected, value) {
  return withCode(new TypeError(`The "${name}" argument must be ${expected}.${received(value)}`), 'ERR_INVALID_ARG_TYPE');
}

// The value has the right type but is not acceptable.
function invalidValue(name, reason, value) {
  const shown = inspect(value, { depth: 1, breakLength: Infinity, maxArrayLength: 8, maxStringLength: 40 });
  return withCode(new TypeError(`The argument '${name}' ${reason}. Received ${shown}`), 'ERR_INVALID_ARG_VALUE');
}

// An option key the function does not have; the message says which it has.
function unknownKey(message) {
  return withCode(new TypeError(message), 'ERR_INVALID_ARG_VALUE');
}

// A number outside its range; `range` reads like ">= 0 && <= 255".
function outOfRange(name, range, value) {
  const shown = typeof value === 'number' || typeof value === 'bigint' ? String(value) : inspect(value);
  return withCode(new RangeError(`The value of "${name}" is out of range. It must be ${range}. Received ${shown}`), 'ERR_OUT_OF_RANGE');
}

// A failure reported by the addon (an Error with `code` and the reason as its
// message) as a PngError whose stack starts at the caller of the public
// function, not inside the module. Argument errors of the addon pass through.
function fromNative(error, caller) {
  if (!error || typeof error.code !== 'string' || !error.code.startsWith('ERR_PNG_')) return error;
  const png = new PngError(error.code, error.message);
  if (caller) Error.captureStackTrace(png, caller);
  return png;
}

// Starts a thread-pool entry of the addon (`start` gets its node-style
// callback) and settles with its result. A failure is a PngError (or the
// addon's argument error) whose stack is that of the caller of `caller`,
// captured now, while the caller is still on the stack.
function poolCall(caller, start) {
  const site = {};
  Error.captureStackTrace(site, caller);
  return new Promise((resolve, reject) => {
    start((err, result) => (err ? reject(withStack(fromNative(err), site)) : resolve(result)));
  });
}

function withStack(error, site) {
  if (error instanceof Error && typeof site.stack === 'string') {
    const frames = site.stack.slice(site.stack.indexOf('\n'));
    error.stack = `${error.name}: ${error.message}${frames}`;
  }
  return error;
}

module.exports = { PngError, aboutFile, invalidType, invalidValue, outOfRange, unknownKey, fromNative, poolCall };
