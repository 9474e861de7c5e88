'use strict';
// One table of every ratio of a run, contenders side by side, each as the
// ratio at the median with the one at the 90th percentile in brackets, for
// the README: `node summary.js results/results-<date>.json` (run.js prints it at
// the end too).
const fs = require('fs');

const COLUMNS = ['pngmill', 'pngjs', 'fast-png', 'upng-js', 'sharp', '@napi-rs/image'];

function summary(results) {
  const lines = [
    `| case | base ms | ${COLUMNS.join(' | ')} |`,
    `|---|---:|${COLUMNS.map(() => '---:').join('|')}|`,
  ];
  for (const t of results) {
    if (!['decode', 'encode', 'pool', 'pixels'].includes(t.group)) continue;
    const base = t.rows.find((r) => r.ratio === 1) || t.rows[0];
    const cell = (name) => {
      // pngmill's public call where a table has both it and the native key.
      const row = t.rows.find((r) => r.name === name) ||
        (name === 'pngmill' && t.rows.find((r) => /^pngmill (crop|extend|fill)$/.test(r.name)));
      if (!row) return '';
      const p90 = row.ratio90 !== undefined && row.p90 !== undefined ? ` (${row.ratio90.toFixed(2)})` : '';
      return `${row.ratio.toFixed(2)}${p90}`;
    };
    const unit = t.rows.some((r) => r.ms < 0.1) ? `${(base.ms * 1000).toFixed(1)} µs` : base.ms.toFixed(1);
    lines.push(`| ${t.title.replace(/\|/g, '/')} | ${unit} | ${COLUMNS.map(cell).join(' | ')} |`);
  }
  return lines.join('\n');
}

module.exports = { summary };
if (require.main === module) {
  console.log(summary(JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).results));
}
