'use strict';
// The number of parallel jobs `recompress` runs, looked for in its arguments
// before the full parse (which loads the rest of the tool): the thread pool
// must be sized before anything uses it.
const fs = require('fs');
const os = require('os');

const MAX_JOBS = 256;

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (_) {
    return '';
  }
}

// The CPUs of the affinity mask on Node.js 16, which lacks
// os.availableParallelism: the ranges of /proc/self/status, or 0.
function affinityOfProc() {
  const list = /^Cpus_allowed_list:\s*(\S+)/m.exec(readText('/proc/self/status'));
  if (!list) return 0;
  return list[1].split(',').reduce((sum, range) => {
    const [first, last = first] = range.split('-').map(Number);
    return sum + (last - first + 1);
  }, 0);
}

// The lowest CPU quota of this process's cgroups and their parents, in CPUs
// rounded up, or 0 for none: cpu.max on cgroup v2, cpu.cfs_quota_us over
// cpu.cfs_period_us on v1 (mounted under its controllers' names).
function cgroupQuota(root = '/sys/fs/cgroup') {
  const ofQuota = (quota, period) => (quota > 0 && period > 0 ? Math.ceil(quota / period) : 0);
  const lowest = [];
  for (const line of readText('/proc/self/cgroup').split('\n')) {
    const match = /^\d+:([^:]*):(.*)$/.exec(line);
    if (!match) continue;
    const [, controllers, rel] = match;
    if (controllers !== '' && !controllers.split(',').includes('cpu')) continue;
    const top = controllers === '' ? root : `${root}/${controllers}`;
    for (let dir = top + rel.replace(/\/$/, ''); dir.length >= top.length; dir = dir.slice(0, dir.lastIndexOf('/'))) {
      if (controllers === '') {
        const [quota, period] = readText(`${dir}/cpu.max`).trim().split(/\s+/);
        lowest.push(ofQuota(Number(quota), Number(period)));
      } else {
        lowest.push(ofQuota(Number(readText(`${dir}/cpu.cfs_quota_us`)), Number(readText(`${dir}/cpu.cfs_period_us`))));
      }
      if (dir === top) break;
    }
  }
  const limits = lowest.filter((n) => n > 0);
  return limits.length > 0 ? Math.min(...limits) : 0;
}

// The CPUs this process may keep busy, counted as the encoder counts them
// (src/encode/cpus.cc): the affinity mask (taskset, a container's cpuset)
// capped by the cgroup's CPU quota (a container limited to 2 CPUs on a
// 64-core host gets 2), at least 1. `recompress` runs this many jobs by
// default, and the build scripts this many compilers.
function cores() {
  const affinity = typeof os.availableParallelism === 'function' ? os.availableParallelism() : affinityOfProc() || os.cpus().length;
  const quota = cgroupQuota();
  return Math.max(1, quota > 0 ? Math.min(affinity, quota) : affinity);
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

module.exports = { cores, cgroupQuota, jobsFromArgv, parseJobs, MAX_JOBS };
