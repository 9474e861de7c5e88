'use strict';
// The type declarations: a usage file compiles under strict settings, and a
// wrong call does not.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const path = require('path');

const root = path.join(__dirname, '..');
const tsc = require.resolve('typescript/bin/tsc', { paths: [root] });

// tsc never loads the addon: it runs without the sanitizer runtime that a
// sanitizer run preloads (whose leak check would report V8's own memory).
const env = { ...process.env };
for (const key of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) delete env[key];

function compile(file) {
  return spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'node16', '--moduleResolution', 'node16',
    '--target', 'es2020', '--types', 'node', '--skipLibCheck', 'false', path.join(__dirname, 'types', file)],
  { cwd: root, encoding: 'utf8', env });
}

test('index.d.ts: the usage file compiles under --strict, a wrong colour type does not', () => {
  const ok = compile('usage.ts');
  assert.strictEqual(ok.status, 0, ok.stdout + ok.stderr);
  const bad = compile('invalid.ts');
  assert.notStrictEqual(bad.status, 0);
  assert.match(bad.stdout, /invalid\.ts.*error TS2322.*'"cmyk"'/s);
});
