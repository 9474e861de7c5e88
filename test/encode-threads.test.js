'use strict';
// Thread-pool encodes against worker teardown, and under load. Each scenario
// runs in its own process, which must exit cleanly with nothing on stderr.
const test = require('node:test');
const assert = require('node:assert');
const { runChild, workerTeardownRounds } = require('./helpers/run-child');

function assertClean(child, stdout = 'ok\n') {
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.signal, null);
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, stdout);
}

// Worker source: queues `count` encodes, each posting 'called' from its
// callback, then posts 'queued'; `then` runs after queueing.
const workerSource = (count, then = '') => `
  const { parentPort } = require('worker_threads');
  const png = require(process.cwd());
  const pixels = Buffer.alloc(192 * 192 * 4, 7);
  for (let i = 0; i < ${count}; i++) {
    png.__native_encode_async(pixels, 192, 192, true, 9, 0, () => parentPort.postMessage('called'));
  }
  parentPort.postMessage('queued');
  ${then}
`;

test('terminating a worker with encodes queued and running, 20 rounds, while the main thread encodes too', () => {
  const child = runChild(workerTeardownRounds({
    rounds: 20,
    perRound: 8,
    workerSource: workerSource(64),
    setup: 'const expected = png.__native_encode(Buffer.alloc(64 * 64 * 3, 1), 64, 64, false, 6, 0);',
    mainJob: `(j, done) => png.__native_encode_async(Buffer.alloc(64 * 64 * 3, 1), 64, 64, false, 6, 0, (out) => {
      if (!out.equals(expected)) process.exit(4);
      done();
    })`,
  }));
  assertClean(child);
});

test('workers that exit while their encodes run: process.exit() in the worker, and a natural end', () => {
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const png = require('./');
    const scenarios = [
      // process.exit() at once, and a moment later from a timer
      { source: ${JSON.stringify(workerSource(64, 'process.exit(0);'))}, code: 0 },
      { source: ${JSON.stringify(workerSource(64, 'setTimeout(() => process.exit(7), 5);'))}, code: 7 },
      // the script ends; the worker lives until every callback has run
      { source: ${JSON.stringify(workerSource(48))}, code: 0, calls: 48 },
    ];
    let left = 0;
    for (let round = 0; round < 5; round++) {
      for (const { source, code, calls } of scenarios) {
        left++;
        let called = 0;
        const worker = new Worker(source, { eval: true });
        worker.on('message', (what) => { if (what === 'called') called++; });
        worker.on('error', (err) => { console.error(err); process.exit(5); });
        worker.on('exit', (exitCode) => {
          if (exitCode !== code) { console.error('exit code', exitCode); process.exit(6); }
          if (calls !== undefined && called !== calls) { console.error('calls', called); process.exit(7); }
          if (--left === 0) console.log('ok');
        });
      }
    }
  `);
  assertClean(child);
});

test('1,000 encodes queued at once: one correct callback each, and the memory comes back', () => {
  const child = runChild(
    `
    const png = require('./');
    const jobs = 1000;
    const side = 128;
    function round() {
      return new Promise((resolve) => {
        const calls = new Array(jobs).fill(0);
        let wrong = 0;
        let done = 0;
        for (let i = 0; i < jobs; i++) {
          const pixels = Buffer.alloc(side * side * 4, i % 251);
          pixels.writeUInt32BE(i, 0);
          png.__native_encode_async(pixels, side, side, true, 0, 0, (out) => {
            calls[i]++;
            if (!out.equals(png.__native_encode(pixels, side, side, true, 0, 0))) wrong++;
            if (++done === jobs) {
              // Late or repeated callbacks would show up by then.
              setTimeout(() => resolve({ wrong, onceEach: calls.every((c) => c === 1) }), 50);
            }
          });
        }
      });
    }
    function memory() {
      for (let i = 0; i < 4; i++) gc();
      const { rss, external, arrayBuffers } = process.memoryUsage();
      return { rss, external: external + arrayBuffers };
    }
    (async () => {
      // Two first rounds let the allocators grow to their working size.
      await round();
      await round();
      const start = memory();
      for (let r = 0; r < 6; r++) {
        const { wrong, onceEach } = await round();
        if (wrong !== 0 || !onceEach) return console.log(JSON.stringify({ r, wrong, onceEach }));
      }
      const end = memory();
      // Each round holds about 64 MB of pixels and 64 MB of PNG files. Every
      // one of those blocks is counted as external memory until it is freed,
      // so that is back at its start exactly; a job that kept its input or
      // its output alive would keep 64 MB a round there.
      const externalMB = (end.external - start.external) / 2 ** 20;
      if (Math.abs(externalMB) > 8) return console.log('external memory grew by ' + externalMB.toFixed(0) + ' MB');
      // A native leak of either keeps 384 MB of RSS after six rounds; the
      // allocators' slack (pool threads allocate from arenas of their own)
      // stays well under the bound.
      const grownMB = (end.rss - start.rss) / 2 ** 20;
      console.log(grownMB < 192 ? 'ok' : 'RSS grew by ' + grownMB.toFixed(0) + ' MB');
    })();
  `,
    { args: ['--expose-gc'] },
  );
  assertClean(child);
});
