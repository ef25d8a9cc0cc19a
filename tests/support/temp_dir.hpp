// SPDX-License-Identifier: MIT
// Temporary directories for tests, and small file helpers that abort the test run on failure.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace crate_warden::test {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction,
/// including objects made immutable or append-only.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "cw_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + rel.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

/// Removes path and everything below it without following symbolic links, first clearing the
/// immutable and append-only flags that would stop the removal. A missing path is fine.
/// Returns false when something could not be removed.
bool removeTree(const std::string& path);

/// Writes content to path (created or truncated) with the given mode; aborts on failure.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
/// The whole content of path; aborts when it cannot be read.
std::string readFile(const std::string& path);
/// Creates path and its missing parents with the given mode; aborts on failure.
void makeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace crate_warden::test
