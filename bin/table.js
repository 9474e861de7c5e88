'use strict';
// Plain-text tables and the number formats the commands print.

// Rows of cells under a header, columns padded to their widest cell; columns
// listed in `right` are right-aligned (numbers).
function table(header, rows, { right = [] } = {}) {
  const cells = [header, ...rows].map((row) => row.map(String));
  const widths = header.map((_, i) => Math.max(...cells.map((row) => row[i].length)));
  const line = (row) => row.map((cell, i) => (right.includes(i) ? cell.padStart(widths[i]) : cell.padEnd(widths[i])))
    .join('  ').trimEnd();
  return [line(cells[0]), line(widths.map((w) => '-'.repeat(w))), ...cells.slice(1).map(line)];
}

// 1234567 -> '1.23 MB' (powers of 1000, as file managers show sizes).
function bytes(n) {
  const abs = Math.abs(n);
  if (abs < 1000) return `${n} B`;
  const units = ['kB', 'MB', 'GB', 'TB'];
  let value = n / 1000;
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return `${value.toFixed(Math.abs(value) < 10 ? 2 : Math.abs(value) < 100 ? 1 : 0)} ${units[unit]}`;
}

function seconds(ms) {
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(s < 10 ? 2 : 1)} s`;
  const m = Math.floor(s / 60);
  return `${m} min ${String(Math.round(s - m * 60)).padStart(2, '0')} s`;
}

// An animation's length, e.g. '1.2 s'.
function duration(ms) {
  return `${Number((ms / 1000).toFixed(3))} s`;
}

// Saved share of `before`, e.g. '12.3%' (negative when the file grew).
function percent(before, after) {
  if (before === 0) return '0.0%';
  return `${(((before - after) * 100) / before).toFixed(1)}%`;
}

module.exports = { table, bytes, seconds, duration, percent };
