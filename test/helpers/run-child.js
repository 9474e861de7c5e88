'use strict';
// Runs a script in a fresh Node.js process (the one running the tests, with
// the same environment, so sanitizer runs cover it too) and returns its exit
// status and output. Worker scenarios run this way: a crash or an abort at
// teardown shows up as a status, not as a dead test runner.
const { spawnSync } = require('child_process');
const path = require('path');
const { repeatOnToolFailure } = require('./lsan');

const root = path.join(__dirname, '..', '..');

function runChild(source, { args = [], timeout = 120000 } = {}) {
  const once = () => {
    const result = spawnSync(process.execPath, [...args, '-e', source], {
      cwd: root,
      encoding: 'utf8',
      timeout,
      env: process.env,
    });
    return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
  };
  // Only a sanitizer run can print the tracer failure that this repeats on.
  return repeatOnToolFailure(once, 'a child process');
}

module.exports = { runChild, root };
