'use strict';
// What libpng writes to standard error (file descriptor 2, which a test cannot
// catch in its own process), caught in a child process step by step:
//
//   stepsInChild(source)  ->  [{ value, error: { name, message } | null, stderr }]
//
// `source` runs in a fresh Node.js process at the repository's root with `png`
// (the module) and `assert` in scope, and sets `steps` to an array of
// functions (async ones are awaited). Each step's result must survive
// JSON.stringify; `stderr` is what was written to standard error while that
// step ran. A step that throws gives `error`; a child that fails otherwise
// (a crash, a sanitizer report) throws here.
const { runChild } = require('./run-child');

const MARK = '\u0000step\u0000';

function stepsInChild(source) {
  const child = runChild(`
    const png = require('./');
    const assert = require('node:assert');
    let steps;
    ${source}
    (async () => {
      const results = [];
      for (const step of steps) {
        // Written to the descriptor itself: process.stderr would make the
        // pipe non-blocking, and libpng's own writes to it could then fail
        // while the pipe is full (lines lost or cut).
        require('fs').writeSync(2, ${JSON.stringify(MARK)});
        try {
          results.push({ value: await step(), error: null });
        } catch (err) {
          results.push({ value: null, error: { name: err && err.name, message: err && err.message } });
        }
      }
      process.stdout.write(JSON.stringify(results));
    })();
  `, { stderrToFile: true });
  if (child.status !== 0 || child.signal) {
    throw new Error(`child failed (status ${child.status}, ${child.signal}): ${child.stderr.split(MARK).join('')}`);
  }
  const stderr = child.stderr.split(MARK);
  if (stderr[0] !== '') throw new Error(`child wrote before its first step: ${stderr[0]}`);
  return JSON.parse(child.stdout).map((result, i) => ({ ...result, stderr: stderr[i + 1] }));
}

module.exports = { stepsInChild };
