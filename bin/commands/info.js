'use strict';
// `pngmill info`: the header and chunk information of each file, read with
// readHeader (no pixel is decoded), as a table or as JSON lines.
const fs = require('fs');
const png = require('../..');
const { collect, reason } = require('../files');
const { table } = require('../table');

const usage = 'pngmill info [--json] <file|dir>...';
const help = `Shows the header and chunks of PNG files: size, bit depth, colour type,
interlacing, palette size, transparency, gamma, density, time, text keywords
and file size. A folder stands for every .png file in it and below it. Only
the chunks before the image data are read; no pixel is decoded.

  --json      one JSON object per file and line, instead of the table`;

const options = { json: { type: 'boolean' } };

const two = (n) => String(n).padStart(2, '0');
const when = (t) => `${t.getUTCFullYear()}-${two(t.getUTCMonth() + 1)}-${two(t.getUTCDate())} ` +
  `${two(t.getUTCHours())}:${two(t.getUTCMinutes())}:${two(t.getUTCSeconds())}`;

function transparency(h) {
  const t = h.transparency;
  if (h.colorType === 'rgba' || h.colorType === 'gray-alpha') return 'alpha channel';
  if (t === null || t === undefined) return '-';
  if (h.colorType === 'palette') return `${t.length} alpha${t.length === 1 ? '' : 's'}`;
  return `key ${[].concat(t).join(',')}`;
}

function density(d) {
  if (!d) return '-';
  // Pixels per metre as the dots per inch people know them by.
  if (d.unit === 'meter') return `${Math.round(d.x * 0.0254)}x${Math.round(d.y * 0.0254)} dpi`;
  return `${d.x}:${d.y} aspect`;
}

const COLUMNS = [
  ['file', (f) => f.file],
  ['size', (f, h) => `${h.width}x${h.height}`],
  ['depth', (f, h) => h.bitDepth],
  ['colour', (f, h) => h.colorType],
  ['interlace', (f, h) => (h.interlaced ? 'adam7' : '-')],
  ['palette', (f, h) => (h.palette ? h.palette.length : '-')],
  ['transparency', (f, h) => transparency(h)],
  ['gamma', (f, h) => (h.gamma === null ? (h.srgb ? 'sRGB' : '-') : `${h.gamma}${h.srgb ? ' sRGB' : ''}`)],
  ['density', (f, h) => density(h.density)],
  ['time (UTC)', (f, h) => (h.time ? when(h.time) : '-')],
  ['text', (f, h) => ([...new Set(h.text.map((t) => t.keyword))].join(',') || '-')],
  ['bytes', (f) => f.size],
];

function json(f, h) {
  return {
    file: f.file,
    fileSize: f.size,
    width: h.width,
    height: h.height,
    bitDepth: h.bitDepth,
    colorType: h.colorType,
    channels: h.channels,
    interlaced: h.interlaced,
    paletteSize: h.palette ? h.palette.length : null,
    transparency: h.transparency,
    gamma: h.gamma,
    srgb: h.srgb,
    iccProfile: h.iccProfile ? h.iccProfile.name : null,
    background: h.background,
    density: h.density,
    offset: h.offset,
    time: h.time ? h.time.toISOString() : null,
    text: h.text,
    warnings: h.warnings,
  };
}

async function run({ values, positionals, out, fail }) {
  const { files, missing } = collect(positionals);
  for (const { file, reason: why } of missing) fail(file, why);
  const rows = [];
  for (const f of files) {
    let header;
    try {
      header = png.readHeader(fs.readFileSync(f.file));
    } catch (err) {
      fail(f.file, reason(err));
      continue;
    }
    if (values.json) out(JSON.stringify(json(f, header)));
    else rows.push(COLUMNS.map(([, cell]) => cell(f, header)));
  }
  if (!values.json && rows.length > 0) {
    for (const line of table(COLUMNS.map(([title]) => title), rows, { right: [2, 5, 11] })) out(line);
  }
  return files.length + missing.length;
}

module.exports = { usage, help, options, positionals: [1, Infinity], run };
