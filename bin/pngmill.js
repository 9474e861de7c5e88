#!/usr/bin/env node
'use strict';
// The pngmill command-line tool. The thread pool's size is fixed when libuv
// first uses it, so it is set here, before anything has touched the pool:
// `recompress` and `optimize` keep --jobs files in flight (default: one per core) and
// needs as many threads, plus one for the file reads and writes around them.
const { jobsFromArgv } = require('./jobs');

const argv = process.argv.slice(2);
if (argv[0] === 'recompress' || argv[0] === 'optimize') {
  const jobs = jobsFromArgv(argv.slice(1));
  // A size the user set is theirs to keep.
  if (jobs !== null && process.env.UV_THREADPOOL_SIZE === undefined) process.env.UV_THREADPOOL_SIZE = String(jobs + 1);
}

require('./cli').main(argv).then((code) => {
  process.exitCode = code;
});
