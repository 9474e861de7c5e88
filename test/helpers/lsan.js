'use strict';
// LeakSanitizer checks for leaks at exit from a tracer thread that stops
// every other thread with ptrace. That tracer can fault by itself ("Tracer
// caught signal 11", then "LeakSanitizer has encountered a fatal error."),
// as GCC 12's did on a bogus dynamic-TLS range before the addon moved its
// thread-locals to static TLS: the leak check did not run at all, and the
// process exits with the sanitizer's error status although nothing of ours
// went wrong. Such a run says nothing either way, so it is repeated. A leak
// report, an AddressSanitizer or UBSan report, or any other failure is never
// repeated.
const TOOL_FAILURE = 'LeakSanitizer has encountered a fatal error.';
const REPORTS = /ERROR: (LeakSanitizer: detected|AddressSanitizer)|runtime error: /;
const ATTEMPTS = 3;

function isLeakCheckToolFailure(stderr) {
  return stderr.includes(TOOL_FAILURE) && !REPORTS.test(stderr);
}

// Runs `run` (which returns { stderr, ... }) until its stderr shows no
// tracer failure, at most ATTEMPTS times; returns the last result.
function repeatOnToolFailure(run, label) {
  let result;
  for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
    result = run();
    if (!isLeakCheckToolFailure(result.stderr || '')) break;
    if (attempt < ATTEMPTS) process.stderr.write(`# LeakSanitizer's tracer failed in ${label}; running it again\n`);
  }
  return result;
}

module.exports = { repeatOnToolFailure };
