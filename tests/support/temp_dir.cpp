#include "temp_dir.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace support {

namespace {

// Removes one entry of the tree; directories come after their contents.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return std::remove(path);
}

}  // namespace

temp_dir::temp_dir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tondrik-test.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data())) root_ = name.data();
}

temp_dir::~temp_dir() {
  if (!root_.empty()) nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace support
