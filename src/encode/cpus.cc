/*
 * Takes the smaller of two CPU counts: the affinity mask's and the tightest cgroup quota's.
 * Between these functions 0 means "no limit known", and only UsableCpus turns a final 0 into 1.
 * Each matching cgroup line becomes a directory that is walked up to its hierarchy's root, because
 * a parent's quota also binds its children. A file that cannot be opened reads as empty text,
 * which counts as no limit.
 */
#include "encode/cpus.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace pngmill {

namespace {

std::string ReadText(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A plain minimum would let "no limit" win: Lower(0, 3) must be 3.
unsigned Lower(unsigned a, unsigned b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

// The lowest quota in `dir` and its parents up to `top`, each read by
// `quotaIn`.
template <typename QuotaIn>
unsigned LowestUpTo(std::string dir, const std::string& top, QuotaIn quotaIn) {
  unsigned lowest = 0;
  while (true) {
    lowest = Lower(lowest, quotaIn(dir));
    // Tested after the read, so `top` itself is included: /a/b under `top` reads /a/b, /a, then
    // `top`. `dir` must begin with `top`.
    if (dir.size() <= top.size()) break;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return lowest;
}

unsigned AffinityCpus() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  // May itself be 0 when the count is unknown.
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned CpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up: 150000 per 100000 gives 249999 / 100000 = 2.
  const long long cpus = (quota + period - 1) / period;
  return cpus > 4096 ? 4096 : static_cast<unsigned>(cpus);
}

unsigned CpusOfCpuMax(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  try {
    return CpusOfQuota(std::stoll(quota), period);
  } catch (...) {
    return 0;
  }
}

unsigned CgroupQuotaCpus(const std::string& procSelfCgroup, const std::string& root) {
  // Lines of "id:controllers:path"; "0::path" is the v2 hierarchy.
  std::istringstream lines(procSelfCgroup);
  std::string line;
  unsigned lowest = 0;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    // Without a first colon this is npos too, so one test covers both.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // The root path "/" becomes empty, so the walk starts at `top` itself.
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (controllers.empty()) {
      lowest = Lower(lowest, LowestUpTo(root + path, root, [](const std::string& dir) {
                       return CpusOfCpuMax(ReadText(dir + "/cpu.max"));
                     }));
      continue;
    }
    // The added commas make the search match whole names, so "cpuset" or "cpuacct" alone does not
    // pass for "cpu".
    std::string list = "," + controllers + ",";
    if (list.find(",cpu,") == std::string::npos) continue;
    // v1: each hierarchy is mounted under the names of its controllers
    // (cpu,cpuacct or cpu); a container sees its own cgroup as the mount's
    // root.
    const std::string top = root + "/" + controllers;
    const auto quotaIn = [](const std::string& dir) {
      const std::string quota = ReadText(dir + "/cpu.cfs_quota_us");
      const std::string period = ReadText(dir + "/cpu.cfs_period_us");
      if (quota.empty() || period.empty()) return 0u;
      try {
        // A quota of -1 comes back as 0, no limit.
        return CpusOfQuota(std::stoll(quota), std::stoll(period));
      } catch (...) {
        return 0u;
      }
    };
    lowest = Lower(lowest, LowestUpTo(top + path, top, quotaIn));
  }
  return lowest;
}

unsigned UsableCpus() {
  static const unsigned quota = CgroupQuotaCpus(ReadText("/proc/self/cgroup"), "/sys/fs/cgroup");
  const unsigned cpus = Lower(AffinityCpus(), quota);
  return cpus == 0 ? 1 : cpus;
}

}  // namespace pngmill
