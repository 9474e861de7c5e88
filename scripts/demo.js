'use strict';
// `npm start`: runs pngmill over the PNG samples in samples/ and writes what
// it finds to out/ (which git ignores).
const fs = require('fs');
const path = require('path');
const { ensureBuilds, root } = require('./setup');

ensureBuilds(['current']);
const png = require('..');

const samplesDir = path.join(root, 'samples');
const outDir = path.join(root, 'out');
fs.mkdirSync(outDir, { recursive: true });

const lines = [];
const say = (line = '') => {
  lines.push(line);
  console.log(line);
};

say('pngmill demo: signature test of every sample');
for (const name of fs.readdirSync(samplesDir).sort()) {
  const bytes = fs.readFileSync(path.join(samplesDir, name));
  say(`  ${name.padEnd(24)} ${png.__native_isPng(bytes) ? 'PNG' : 'not a PNG'}`);
}

const report = path.join(outDir, 'report.txt');
fs.writeFileSync(report, lines.join('\n') + '\n');
console.log(`\nresults written to ${path.relative(process.cwd(), report) || report}`);
