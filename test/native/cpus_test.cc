// sources: src/encode/cpus.cc
//
// The CPU count the encoder sizes its threads by: the affinity mask, and the
// cgroup quotas of v1 and v2 as the files under /sys/fs/cgroup give them.
#include "encode/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using pngmill::CgroupQuotaCpus;
using pngmill::CpusOfCpuMax;
using pngmill::UsableCpus;

// Each pair is quota then period, and the count is their quotient rounded up: 150000/100000 is
// 1.5, so 2, and 50000/100000 is 0.5, so 1. Zero means no usable limit, which covers "max",
// unreadable text, a negative quota and a zero period.
TEST(Cpus, QuotaTexts) {
  const struct {
    const char* text;
    unsigned cpus;
  } cases[] = {
      {"max 100000\n", 0},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"", 0},
      {"garbage\n", 0},
      {"-1 100000\n", 0},
      {"100000 0\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CpusOfCpuMax(c.text), c.cpus) << c.text;
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/pngmill-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0); }
  // `file` must start with a slash, as it is appended straight to root_. Writing the same file
  // again replaces its text, and the temporary stream closes at the end of its statement, so a
  // reader sees the whole text.
  void Write(const std::string& file, const std::string& text) {
    const std::string full = root_ + file;
    ASSERT_EQ(system(("mkdir -p " + full.substr(0, full.rfind('/'))).c_str()), 0);
    std::ofstream(full) << text;
  }
  std::string root_;
};

TEST_F(CgroupTree, V2QuotaOfTheCgroupOrAParent) {
  Write("/a/b/cpu.max", "max 100000\n");
  Write("/a/cpu.max", "300000 100000\n");
  // /a/b itself is unlimited, so its parent's 300000/100000 decides.
  EXPECT_EQ(CgroupQuotaCpus("0::/a/b\n", root_), 3u);
  Write("/a/b/cpu.max", "100000 100000\n");
  EXPECT_EQ(CgroupQuotaCpus("0::/a/b\n", root_), 1u);
  EXPECT_EQ(CgroupQuotaCpus("0::/elsewhere\n", root_), 0u);
}

TEST_F(CgroupTree, V1QuotaOfTheCpuController) {
  Write("/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "200000\n");
  Write("/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupQuotaCpus("12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n", root_), 2u);
  // Inside a container its own cgroup is the mount's root.
  Write("/cpu,cpuacct/cpu.cfs_quota_us", "300000\n");
  Write("/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupQuotaCpus("4:cpu,cpuacct:/\n", root_), 3u);
  Write("/cpu/cpu.cfs_quota_us", "-1\n");
  Write("/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupQuotaCpus("4:cpu:/\n", root_), 0u);
  // Only the quota changes; the period written above still holds, giving 400000/100000 = 4.
  Write("/cpu/cpu.cfs_quota_us", "400000\n");
  EXPECT_EQ(CgroupQuotaCpus("4:cpu:/\n", root_), 4u);
  EXPECT_EQ(CgroupQuotaCpus("4:cpuacct:/\n", root_), 0u);  // not the cpu controller
}

TEST(Cpus, OneCpuOfAffinityIsOne) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const unsigned before = UsableCpus();
  EXPECT_GE(before, 1u);
  // An upper bound only, since a cgroup quota may lower the count below the mask's.
  EXPECT_LE(before, static_cast<unsigned>(CPU_COUNT(&saved)));
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU already allowed, because the kernel refuses a mask holding none this
  // thread may use.
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // A count cached by the first call would fail here. EXPECT, not ASSERT, lets the mask be
  // restored after a failure.
  EXPECT_EQ(UsableCpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(UsableCpus(), before);
}

}  // namespace
