'use strict';
// Memory per contender, each in a fresh child process that reads its own
// peak resident set (VmHWM in /proc/self/status) before and after the work.
const fs = require('fs');
const c = require('../common');
const { child } = require('./async');

const CONTENDERS = ['floor', 'pngmill', 'pngjs', 'fast-png', 'upng-js', 'sharp', '@napi-rs/image'];

function memoryCase(image, { keep, count, title }) {
  const { file, remove } = c.tempFile('memory.png');
  fs.writeFileSync(file, image.file);
  const rows = [];
  try {
    for (const name of CONTENDERS) {
      const got = child('memory', file, image, { CONTENDER: name, KEEP: keep ? '1' : '0', COUNT: String(count) });
      rows.push({ name, ...got });
    }
  } finally {
    remove();
  }
  const base = rows[0].peak;
  for (const row of rows) row.ratio = row.peak / base;
  c.report('memory', title, { rows }, {
    columns: [['peak MiB (VmHWM)', (r) => c.mib(r.peak)], ['× floor', (r) => r.ratio.toFixed(2)],
      ['peak over start MiB', (r) => c.mib(r.peak - r.start)], ['RSS kept after GC MiB', (r) => c.mib(r.growth)]],
  });
}

module.exports = { memoryCase };
