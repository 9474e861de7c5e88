'use strict';
// The bar chart of every ratio, drawn and encoded with pngmill itself:
// canvas for the background, fill for the bars and for the pixels of a
// 5x7 bitmap font.
const c = require('./common');

const { png, has } = c;

// 5x7 glyphs, one 5-bit row each, top row first, leftmost pixel in bit 4.
const FONT = {
  0: [14, 17, 19, 21, 25, 17, 14], 1: [4, 12, 4, 4, 4, 4, 14], 2: [14, 17, 1, 2, 4, 8, 31],
  3: [31, 2, 4, 2, 1, 17, 14], 4: [2, 6, 10, 18, 31, 2, 2], 5: [31, 16, 30, 1, 1, 17, 14],
  6: [6, 8, 16, 30, 17, 17, 14], 7: [31, 1, 2, 4, 8, 8, 8], 8: [14, 17, 17, 14, 17, 17, 14],
  9: [14, 17, 17, 15, 1, 2, 12],
  A: [14, 17, 17, 17, 31, 17, 17], B: [30, 17, 17, 30, 17, 17, 30], C: [14, 17, 16, 16, 16, 17, 14],
  D: [28, 18, 17, 17, 17, 18, 28], E: [31, 16, 16, 30, 16, 16, 31], F: [31, 16, 16, 30, 16, 16, 16],
  G: [14, 17, 16, 23, 17, 17, 15], H: [17, 17, 17, 31, 17, 17, 17], I: [14, 4, 4, 4, 4, 4, 14],
  J: [7, 2, 2, 2, 2, 18, 12], K: [17, 18, 20, 24, 20, 18, 17], L: [16, 16, 16, 16, 16, 16, 31],
  M: [17, 27, 21, 21, 17, 17, 17], N: [17, 17, 25, 21, 19, 17, 17], O: [14, 17, 17, 17, 17, 17, 14],
  P: [30, 17, 17, 30, 16, 16, 16], Q: [14, 17, 17, 17, 21, 18, 13], R: [30, 17, 17, 30, 20, 18, 17],
  S: [15, 16, 16, 14, 1, 1, 30], T: [31, 4, 4, 4, 4, 4, 4], U: [17, 17, 17, 17, 17, 17, 14],
  V: [17, 17, 17, 17, 17, 10, 4], W: [17, 17, 17, 21, 21, 21, 10], X: [17, 17, 10, 4, 10, 17, 17],
  Y: [17, 17, 17, 10, 4, 4, 4], Z: [31, 1, 2, 4, 8, 16, 31],
  '.': [0, 0, 0, 0, 0, 12, 12], '-': [0, 0, 0, 31, 0, 0, 0], '/': [0, 1, 2, 4, 8, 16, 0],
  '(': [2, 4, 8, 8, 8, 4, 2], ')': [8, 4, 2, 2, 2, 4, 8], ':': [0, 12, 12, 0, 12, 12, 0],
  "'": [12, 4, 8, 0, 0, 0, 0], '@': [14, 17, 1, 13, 21, 21, 14], '_': [0, 0, 0, 0, 0, 0, 31],
  ',': [0, 0, 0, 0, 12, 4, 8], '[': [14, 8, 8, 8, 8, 8, 14], ']': [14, 2, 2, 2, 2, 2, 14], '<': [2, 4, 8, 16, 8, 4, 2], '=': [0, 0, 31, 0, 31, 0, 0],
};
const CHAR_W = 6;

const COLORS = {
  background: [255, 255, 255, 255],
  text: [30, 30, 30, 255],
  floor: [150, 150, 150, 255],
  pngmill: [230, 120, 20, 255],
  peer: [60, 110, 190, 255],
  grid: [200, 200, 200, 255],
  one: [200, 40, 40, 255],
};

// Draws `text` (upper-cased; unknown characters blank) with its top-left
// corner at (x, y), each horizontal run of a glyph row as one fill.
function text(image, x, y, string, color = COLORS.text) {
  const chars = String(string).toUpperCase().replace(/×/g, 'X');
  for (let i = 0; i < chars.length; i++) {
    const glyph = FONT[chars[i]];
    if (!glyph) continue;
    const left = x + i * CHAR_W;
    if (left + 5 > image.width) break;
    glyph.forEach((bits, row) => {
      for (let col = 0; col < 5;) {
        if (!(bits & (16 >> col))) { col++; continue; }
        let end = col;
        while (end < 5 && bits & (16 >> end)) end++;
        png.fill(image, { x: left + col, y: y + row, width: end - col, height: 1, color });
        col = end;
      }
    });
  }
}

const box = (image, x, y, width, height, color) => {
  const w = Math.max(0, Math.min(width, image.width - x));
  const h = Math.max(0, Math.min(height, image.height - y));
  if (w > 0 && h > 0) png.fill(image, { x, y, width: w, height: h, color });
};

// One section per table of ratios: its title, then one bar per contender,
// the ratio written after it; the red line marks 1.0 (the base of the table).
function drawChart(results, heading) {
  const tables = results.filter((t) => t.rows.every((r) => Number.isFinite(r.ratio)));
  const LABEL = 40 * CHAR_W;
  const BAR = 480;
  const ROW = 11;
  const MAX = 8; // ratios above this are cut, their number still written
  const width = 12 + LABEL + BAR + 60;
  const height = 30 + tables.reduce((sum, t) => sum + 16 + t.rows.length * ROW + 6, 0);
  const seed = { width: 1, height: 1, colorType: 'rgba', bitDepth: 8, data: Buffer.alloc(4) };
  const image = png.canvas(seed, { width, height, x: width, y: height, background: COLORS.background });
  text(image, 6, 6, heading);
  const scale = BAR / MAX;
  const x0 = 6 + LABEL;
  let y = 24;
  for (const t of tables) {
    text(image, 6, y + 4, t.title.slice(0, Math.floor((width - 12) / CHAR_W)));
    y += 16;
    // The 1.0 line first, so that bars and numbers are drawn over it.
    box(image, x0 + Math.round(scale), y - 2, 1, t.rows.length * ROW + 2, COLORS.one);
    for (const row of t.rows) {
      const label = `${row.name}`.slice(0, 39);
      text(image, 6, y + 2, label);
      const kind = /^(floor|JS row)/.test(row.name) ? 'floor' : row.name.startsWith('pngmill') ? 'pngmill' : 'peer';
      const length = Math.max(1, Math.round(Math.min(row.ratio, MAX) * scale));
      box(image, x0, y + 1, length, ROW - 2, COLORS[kind]);
      text(image, x0 + length + 4, y + 2, row.ratio.toFixed(2));
      y += ROW;
    }
    y += 6;
  }
  return has.encode ? png.encode(image, { level: 9 }) : png.__native_encode(image.data, width, height, true, 9, 0);
}

module.exports = { drawChart };
