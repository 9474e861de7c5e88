'use strict';
// `pngmill info`: the header and chunk information of each file, read with
// readHeader (no pixel is decoded), as a table or as JSON lines.
const png = require('../..');
const { animationDuration } = require('../chunks');
const { collect, readInput, reason } = require('../files');
const { table, duration } = require('../table');

const usage = 'pngmill info [--json] <file|dir>...';
const help = `Shows the header and chunks of PNG files: size, bit depth, colour type,
interlacing, palette size, transparency, gamma, density, time, text keywords,
animation (frames, total duration, loops), the cICP, cLLI, mDCV and eXIf
chunks, and file size. A folder stands for every .png file in it and below
it. No pixel is decoded: the header and chunks are read, and for an animated
file the frame delays.

  --json      one JSON object per file and line, instead of the table (with
              animation as { frames, loops, duration } in milliseconds and
              exif as its length in bytes)`;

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

// The number of plays an acTL asks for, 0 meaning forever.
const plays = (loops) => (loops === 0 ? 'loop' : loops === 1 ? 'once' : `${loops} plays`);

function frames(h, ms) {
  if (!h.animation) return '-';
  return `${h.animation.frames}x, ${duration(ms)}, ${plays(h.animation.loops)}`;
}

// cICP's four code points, cLLI's MaxCLL/MaxFALL (cd/m^2), mDCV's presence
// and eXIf's size.
function hdr(h) {
  const parts = [];
  if (h.cicp) {
    const c = h.cicp;
    parts.push(`cicp ${c.colorPrimaries}/${c.transferFunction}/${c.matrixCoefficients}/${c.videoFullRange}`);
  }
  if (h.clli) parts.push(`clli ${h.clli.maxCll}/${h.clli.maxFall}`);
  if (h.mdcv) parts.push('mdcv');
  if (h.exif) parts.push(`exif ${h.exif.length} B`);
  return parts.join(', ') || '-';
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
  ['frames', (f, h) => frames(h, f.duration)],
  ['hdr/exif', (f, h) => hdr(h)],
  ['bytes', (f) => f.size],
];
const RIGHT = ['depth', 'palette', 'bytes'].map((title) => COLUMNS.findIndex(([t]) => t === title));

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
    animation: h.animation && { frames: h.animation.frames, loops: h.animation.loops, duration: f.duration },
    cicp: h.cicp,
    mdcv: h.mdcv,
    clli: h.clli,
    exif: h.exif ? h.exif.length : null,
    warnings: h.warnings,
  };
}

async function run({ values, positionals, out, fail, note }) {
  const { files, missing, skipped } = collect(positionals);
  for (const { file, reason: why } of missing) fail(file, why);
  for (const { file, reason: why } of skipped) note(file, why);
  const rows = [];
  for (const f of files) {
    let header;
    let entry = f;
    try {
      const { bytes } = await readInput(f.file);
      header = png.readHeader(bytes);
      // The library has checked every fcTL of an animation it reports.
      if (header.animation) entry = { ...f, duration: animationDuration(bytes) };
    } catch (err) {
      fail(f.file, reason(err));
      continue;
    }
    if (values.json) out(JSON.stringify(json(entry, header)));
    else rows.push(COLUMNS.map(([, cell]) => cell(entry, header)));
  }
  if (!values.json && rows.length > 0) {
    for (const line of table(COLUMNS.map(([title]) => title), rows, { right: RIGHT })) out(line);
  }
  return files.length + missing.length;
}

module.exports = { usage, help, options, positionals: [1, Infinity], run };
