// Runs libFuzzer harnesses without libFuzzer: every file named on the command
// line (or found in a directory named there) is passed once to
// LLVMFuzzerTestOneInput. CI builds this with g++ and the sanitizers, so the
// seeds and every crash ever found are replayed on each run, also where
// clang's fuzzer runtime is missing.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int ReplayPath(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
    int count = 0;
    for (const std::string& name : names) {
      int replayed = ReplayPath(path + "/" + name);
      if (replayed < 0) return -1;
      count += replayed;
    }
    return count;
  }
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  // A copy of exactly the file's size, so that ASan sees any read past it.
  std::vector<uint8_t> exact(bytes);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int total = 0;
  for (int i = 1; i < argc; ++i) {
    int replayed = ReplayPath(argv[i]);
    if (replayed < 0) return 1;
    total += replayed;
  }
  std::printf("replayed %d inputs\n", total);
  return 0;
}
