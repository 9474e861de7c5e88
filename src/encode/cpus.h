// How many CPUs this process may keep busy: the CPUs of its affinity mask
// (taskset, a container's cpuset), capped by its cgroup's CPU quota (a
// container limited to 2 CPUs on a 64-core host gets 2), at least 1. The
// encoder sizes its threads by it. No Node.js, V8 or NAN type appears here.
#ifndef PNGMILL_ENCODE_CPUS_H_
#define PNGMILL_ENCODE_CPUS_H_

#include <string>

namespace pngmill {

// Read afresh on each call (a sched_getaffinity call) but for the quota,
// which is read once.
unsigned UsableCpus();

// The CPUs a quota of `quota` microseconds per `period` allows, rounded up;
// 0 for no limit (quota <= 0, or a period <= 0).
unsigned CpusOfQuota(long long quota, long long period);

// The quota a cgroup v2 cpu.max file holds ("max 100000", "200000 100000"),
// in CPUs as CpusOfQuota; 0 for no limit or an unreadable text.
unsigned CpusOfCpuMax(const std::string& text);

// The lowest CPU quota among the cgroups (v2, or v1's cpu controller) that
// /proc/self/cgroup names and their parents up to the hierarchy's root,
// under `root` (normally "/sys/fs/cgroup"); 0 for none.
unsigned CgroupQuotaCpus(const std::string& procSelfCgroup, const std::string& root);

}  // namespace pngmill

#endif  // PNGMILL_ENCODE_CPUS_H_
