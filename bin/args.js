'use strict';
// Command-line parsing: util.parseArgs for the shape, and the readers of the
// values (rectangles, sizes, points, colours, levels) that turn a bad one into
// a UsageError naming the option and what it takes.
const { parseArgs } = require('util');

// A mistake in the command line itself: reported with the command's usage
// line, exit status 2.
class UsageError extends Error {}

// Parses `args` with the table `options` ({ name: { type, short?, multiple? } },
// plus `help` which every command takes); `positionals` is [min, max].
function parse(args, options, [min, max]) {
  let parsed;
  try {
    parsed = parseArgs({
      args: negativeValues(args, options),
      options: { ...options, help: { type: 'boolean', short: 'h' } },
      allowPositionals: true,
      strict: true,
    });
  } catch (err) {
    // parseArgs's messages are clear ("Unknown option '--x'"), but some end
    // in advice about scripts; the first sentence is the point.
    throw new UsageError(String(err.message).split(/\.( |\n)/)[0]);
  }
  const { values, positionals } = parsed;
  if (values.help) return { help: true, values, positionals };
  if (positionals.length < min) throw new UsageError(min === 1 ? 'missing the input file' : `needs ${min} file arguments`);
  if (positionals.length > max) throw new UsageError(`unexpected argument '${positionals[max]}'`);
  return { help: false, values, positionals };
}

// parseArgs takes '--at -5,-5' for an option followed by another ("argument
// is ambiguous"): a value of a string option that reads as negative numbers
// is joined to it, as '--at=-5,-5'.
function negativeValues(args, options) {
  const out = [];
  for (let i = 0; i < args.length; i++) {
    const m = /^--([^=]+)$/.exec(args[i]);
    const option = m && options[m[1]];
    if (option && option.type === 'string' && /^-\d[\d,\s-]*$/.test(args[i + 1] || '')) {
      out.push(`${args[i]}=${args[i + 1]}`);
      i++;
    } else {
      out.push(args[i]);
    }
    if (args[i] === '--') {
      out.push(...args.slice(i + 1));
      break;
    }
  }
  return out;
}

const MAX_COORD = 2 ** 31 - 1;

// Comma-separated whole numbers: `count` of them, each matching `pattern`.
function numbers(text, option, count, what, { signed = false, min = signed ? -MAX_COORD : 0 } = {}) {
  const pattern = signed ? /^-?\d+$/ : /^\d+$/;
  const parts = typeof text === 'string' ? text.split(',') : [];
  if (parts.length !== count || !parts.every((p) => pattern.test(p.trim()))) {
    throw new UsageError(`${option} takes ${what}, got '${text}'`);
  }
  return parts.map((p) => {
    const n = Number(p.trim());
    if (Math.abs(n) > MAX_COORD) throw new UsageError(`${option}: ${p.trim()} is too large`);
    if (n < min) throw new UsageError(`${option}: ${p.trim()} must be at least ${min}`);
    return n;
  });
}

function required(values, option) {
  if (values[option] === undefined) throw new UsageError(`--${option} is required`);
  return values[option];
}

function rect(text) {
  const [x, y, width, height] = numbers(text, '--rect', 4, 'X,Y,W,H (four whole numbers)');
  if (width < 1 || height < 1) throw new UsageError(`--rect: the width and height must be at least 1, got '${text}'`);
  return { x, y, width, height };
}

function size(text) {
  const [width, height] = numbers(text, '--size', 2, 'W,H (two whole numbers)', { min: 1 });
  return { width, height };
}

function point(text) {
  const [x, y] = numbers(text, '--at', 2, 'X,Y (two whole numbers, may be negative)', { signed: true });
  return { x, y };
}

// '#rrggbb[aa]' is passed on as it is (the library scales it to 16-bit images
// and checks it against grey ones); 'r,g,b[,a]' are channel values at the
// image's depth; one number is a grey level or a palette index.
function color(text, option) {
  if (/^#([0-9a-f]{6}|[0-9a-f]{8})$/i.test(text)) return text;
  if (/^\d+(,\d+){0,3}$/.test(text)) {
    const values = text.split(',').map(Number);
    if (values.some((n) => n > 65535)) throw new UsageError(`${option}: channel values go up to 65535, got '${text}'`);
    return values.length === 1 ? values[0] : values;
  }
  throw new UsageError(`${option} takes #rrggbb, #rrggbbaa, r,g,b[,a] or one number (grey level or palette index), got '${text}'`);
}

function integerIn(text, option, lo, hi) {
  if (!/^\d+$/.test(text) || Number(text) < lo || Number(text) > hi) {
    throw new UsageError(`${option} takes a whole number from ${lo} to ${hi}, got '${text}'`);
  }
  return Number(text);
}

function oneOf(text, option, list) {
  if (!list.includes(text)) throw new UsageError(`${option} takes one of ${list.join(', ')}, got '${text}'`);
  return text;
}

module.exports = { UsageError, parse, required, rect, size, point, color, integerIn, oneOf };
