'use strict';
// The number of parallel jobs `recompress` runs, looked for in its arguments
// before the full parse (which loads the rest of the tool): the thread pool
// must be sized before anything uses it.
const os = require('os');

const MAX_JOBS = 256;

function cores() {
  // os.availableParallelism is not in Node.js 16.
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : Math.max(1, os.cpus().length);
}

// A valid --jobs value (or the default), or null when the value is bad: the
// parse then reports it as a usage error.
function jobsFromArgv(args) {
  let value;
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (arg === '--') break;
    if (arg === '--jobs' || arg === '-j') value = args[++i];
    else if (arg.startsWith('--jobs=')) value = arg.slice('--jobs='.length);
    else if (/^-j\d/.test(arg)) value = arg.slice(2);
  }
  if (value === undefined) return cores();
  return parseJobs(value);
}

function parseJobs(text) {
  if (typeof text !== 'string' || !/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= MAX_JOBS ? n : null;
}

module.exports = { cores, jobsFromArgv, parseJobs, MAX_JOBS };
