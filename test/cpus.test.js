'use strict';
// Work sized by the CPUs the process may use, not by the machine's: on one
// CPU (`taskset -c 0`) the CLI's default job count (which the build scripts use
// too) is one, and a sync encode starts no thread of its own; with more CPUs
// it does (which shows that the count below can see them).
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { cores } = require('../bin/jobs');

const root = path.join(__dirname, '..');

// The CPUs this process may run on, from its affinity list ("0-3,8").
function allowedCpus() {
  const list = /^Cpus_allowed_list:\s*(\S+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
  return list.split(',').flatMap((range) => {
    const [first, last = first] = range.split('-').map(Number);
    return Array.from({ length: last - first + 1 }, (_, i) => first + i);
  });
}

function run(cpus, source) {
  const result = spawnSync('taskset', ['-c', cpus, process.execPath, '-e', source], { cwd: root, encoding: 'utf8' });
  assert.strictEqual(result.stderr, '');
  assert.strictEqual(result.status, 0);
  return JSON.parse(result.stdout);
}

// The most threads the process had while a sync fast-engine encode of a
// 2048 x 2048 RGBA image ran, above what it had before: a worker reads
// /proc/self/status all along. Up to five encodes, stopping at the first
// that shows a thread.
const ENCODE_THREADS = `
  const { Worker } = require('worker_threads');
  const fs = require('fs');
  const png = require('./');
  const threads = () => Number(/^Threads:\\s+(\\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
  const shared = new Int32Array(new SharedArrayBuffer(8));
  const worker = new Worker(\`
    const { workerData } = require('worker_threads');
    const fs = require('fs');
    const threads = () => Number(/^Threads:\\\\s+(\\\\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
    Atomics.store(workerData, 1, 1);
    while (Atomics.load(workerData, 1) !== 2) Atomics.store(workerData, 0, Math.max(Atomics.load(workerData, 0), threads()));
  \`, { eval: true, workerData: shared });
  while (Atomics.load(shared, 1) !== 1) {}
  const before = threads();
  Atomics.store(shared, 0, before);
  const data = Buffer.alloc(2048 * 2048 * 4);
  for (let i = 0; i < data.length; i++) data[i] = (i * 2654435761) >>> 24;
  for (let round = 0; round < 5 && Atomics.load(shared, 0) === before; round++) {
    png.encode({ width: 2048, height: 2048, data }, { engine: 'fast', level: 1 });
  }
  Atomics.store(shared, 1, 2);
  worker.terminate();
  console.log(JSON.stringify({ cores: require('./bin/jobs').cores(), started: Atomics.load(shared, 0) - before }));
`;

test('under taskset -c 0: one job for the CLI and the build scripts, no encoder thread; with more CPUs, more', () => {
  const cpus = allowedCpus();
  assert.deepStrictEqual(run(String(cpus[0]), ENCODE_THREADS), { cores: 1, started: 0 });
  if (cores() < 2) return; // this process has one CPU to give
  const two = run(cpus.slice(0, 2).join(','), ENCODE_THREADS);
  assert.strictEqual(two.cores, 2);
  assert.ok(two.started >= 1, `no encoder thread seen with two CPUs: ${JSON.stringify(two)}`);
});
