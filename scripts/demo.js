'use strict';
// `npm start`: runs pngmill over the samples in samples/ and writes its
// results to out/ (which git ignores). Each capability has its own step in
// scripts/demo/, run in file-name order.
const fs = require('fs');
const path = require('path');
const { ensureBuilds, root } = require('./setup');

ensureBuilds(['current']);
const png = require('..');

const samplesDir = path.join(root, 'samples');
const outDir = path.join(root, 'out');
fs.rmSync(outDir, { recursive: true, force: true });
fs.mkdirSync(outDir, { recursive: true });

const lines = [];
const say = (line = '') => {
  lines.push(line);
  console.log(line);
};
const samples = fs.readdirSync(samplesDir).sort().map((name) => ({
  name,
  bytes: fs.readFileSync(path.join(samplesDir, name)),
}));

// A step may return a Promise (thread-pool work): the next one starts once it
// has settled.
async function main() {
  const stepsDir = path.join(__dirname, 'demo');
  for (const step of fs.readdirSync(stepsDir).filter((n) => n.endsWith('.js')).sort()) {
    await require(path.join(stepsDir, step))({ png, samples, outDir, say });
    say();
  }

  const report = path.join(outDir, 'report.txt');
  fs.writeFileSync(report, lines.join('\n'));
  console.log(`results written to ${outDir}/ (report: ${path.relative(root, report)})`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
