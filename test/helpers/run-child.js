'use strict';
// Runs a script in a fresh Node.js process (the one running the tests, with
// the same environment, so sanitizer runs cover it too) and returns its exit
// status and output. Worker scenarios run this way: a crash or an abort at
// teardown shows up as a status, not as a dead test runner.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { repeatOnToolFailure } = require('./lsan');

const root = path.join(__dirname, '..', '..');

// `stderrToFile` sends the child's standard error to a file, not a pipe: a
// write to a file never fails for want of room, where a pipe the parent has
// not read yet can refuse libpng's writes once anything in the child has made
// it non-blocking (those lines are then lost).
function runChild(source, { args = [], timeout = 120000, env = {}, stderrToFile = false } = {}) {
  const once = () => {
    const file = stderrToFile ? path.join(os.tmpdir(), `pngmill-stderr-${process.pid}-${Date.now()}`) : null;
    const fd = file ? fs.openSync(file, 'w+') : null;
    try {
      const result = spawnSync(process.execPath, [...args, '-e', source], {
        cwd: root,
        encoding: 'utf8',
        timeout,
        env: { ...process.env, ...env },
        stdio: ['pipe', 'pipe', fd === null ? 'pipe' : fd],
      });
      const stderr = file ? fs.readFileSync(file, 'utf8') : result.stderr;
      return { status: result.status, signal: result.signal, stdout: result.stdout, stderr };
    } finally {
      if (file) {
        fs.closeSync(fd);
        fs.rmSync(file, { force: true });
      }
    }
  };
  // Only a sanitizer run can print the tracer failure that this repeats on.
  return repeatOnToolFailure(once, 'a child process');
}

// The source of a child process that, `rounds` times, starts `perRound` jobs
// on the main thread and a worker running `workerSource` (which posts
// 'queued' once its jobs are queued and 'called' from their callbacks), and
// terminates that worker as soon as its jobs are queued in even rounds and
// once the first has called back in odd ones. `mainJob` is a function
// expression over `png` and a `done` callback; the child prints 'ok' when
// every main-thread job has called `done` once.
function workerTeardownRounds({ rounds, perRound, mainJob, workerSource, setup = '' }) {
  return `
    const { Worker } = require('worker_threads');
    const png = require('./');
    ${setup}
    const mainJob = ${mainJob};
    let mainCalls = 0;
    function round(i) {
      if (i === ${rounds}) return console.log(mainCalls === ${rounds * perRound} ? 'ok' : 'lost callbacks');
      for (let j = 0; j < ${perRound}; j++) mainJob(j, () => mainCalls++);
      const worker = new Worker(${JSON.stringify(workerSource)}, { eval: true });
      const stopOn = i % 2 === 0 ? 'queued' : 'called';
      const stop = (what) => {
        if (what !== stopOn) return;
        worker.off('message', stop);
        worker.terminate();
      };
      worker.on('message', stop);
      worker.on('error', (err) => { console.error(err); process.exit(5); });
      worker.on('exit', () => setImmediate(round, i + 1));
    }
    round(0);
  `;
}

module.exports = { runChild, root, workerTeardownRounds };
