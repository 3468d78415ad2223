// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

namespace support {

// Creates a fresh directory under $TMPDIR (or /tmp) and removes it, with its
// contents, when it goes out of scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  // The directory itself; empty when it could not be created.
  const std::string &path() const { return root_; }
  // The path of name inside the directory.
  std::string path(const std::string &name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

}  // namespace support
