'use strict';
// Decodes every PNG sample and lists its properties; writes the table to
// decode.txt.
const fs = require('fs');
const path = require('path');

const COLUMNS = [
  ['file', (s) => s.name],
  ['size', (s, img) => `${img.width}x${img.height}`],
  ['depth', (s, img) => img.bitDepth],
  ['colour type', (s, img) => img.colorType],
  ['ch', (s, img) => img.channels],
  ['interlace', (s, img) => img.interlaceType],
  ['rowBytes', (s, img) => img.rowBytes],
  ['data', (s, img) => img.data.length],
  ['palette', (s, img) => (img.palette ? img.palette.length : '-')],
  ['gamma', (s, img) => (img.gamma === undefined ? '-' : img.gamma)],
  ['time', (s, img) => {
    const t = img.time;
    if (!t) return '-';
    const two = (n) => String(n).padStart(2, '0');
    return `${t.year}-${two(t.month)}-${two(t.day)} ${two(t.hour)}:${two(t.minute)}:${two(t.second)}`;
  }],
  ['background', (s, img) => {
    const bg = img.backgroundColor;
    if (!bg) return '-';
    return Object.entries(bg).map(([key, value]) => `${key} ${value}`).join(', ');
  }],
  ['ms', (s, img, ms) => ms.toFixed(2)],
];

module.exports = function decode({ png, samples, outDir, say }) {
  const rows = [];
  const refused = [];
  for (const sample of samples) {
    if (!png.__native_isPng(sample.bytes)) continue;
    const start = process.hrtime.bigint();
    let image;
    try {
      image = new png.__native_PngImage(sample.bytes);
    } catch (err) {
      refused.push(`  ${sample.name}: ${err.message}`);
      continue;
    }
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    rows.push(COLUMNS.map(([, cell]) => String(cell(sample, image, ms))));
  }
  const header = COLUMNS.map(([title]) => title);
  const widths = header.map((title, i) => Math.max(title.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => '  ' + cells.map((cell, i) => cell.padEnd(widths[i])).join('  ').trimEnd();
  const table = [line(header), line(widths.map((w) => '-'.repeat(w))), ...rows.map(line), ...refused];
  say('decoded properties of every PNG sample (ms: time to decode):');
  for (const text of table) say(text);
  fs.writeFileSync(path.join(outDir, 'decode.txt'), table.join('\n') + '\n');
};
