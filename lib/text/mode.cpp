// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include "lib/text/text.hpp"

namespace crate_warden::text {

// Writes one letter per set type bit, then nine permission characters, so the width varies: a
// directory with 0755 gives "drwxr-xr-x", and two type bits give eleven characters.
std::string formatMode(FileMode m) {
  // The letters of bits 31 down to 19.
  static constexpr std::string_view kTypeLetters = "dalTLDpSugct?";
  static constexpr std::string_view kRwx = "rwxrwxrwx";
  std::string out;
  out.reserve(kTypeLetters.size() + kRwx.size());
  for (std::size_t i = 0; i < kTypeLetters.size(); ++i) {
    if (m & (1u << (31 - i))) out.push_back(kTypeLetters[i]);
  }
  // Has to run before the permission loop, while an empty string still means that no type bit was
  // set.
  if (out.empty()) out.push_back('-');
  for (std::size_t i = 0; i < kRwx.size(); ++i) out.push_back(m & (1u << (8 - i)) ? kRwx[i] : '-');
  return out;
}

FileMode modeFromStat(mode_t st_mode) {
  FileMode m = st_mode & 0777;
  // The file kind is a number within S_IFMT, not independent flags, so the masked value is
  // compared whole.
  switch (st_mode & S_IFMT) {
    case S_IFBLK: m |= kModeDevice; break;
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFDIR: m |= kModeDir; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFSOCK: m |= kModeSocket; break;
    default: break;  // regular file
  }
  if (st_mode & S_ISUID) m |= kModeSetuid;
  if (st_mode & S_ISGID) m |= kModeSetgid;
  if (st_mode & S_ISVTX) m |= kModeSticky;
  return m;
}

mode_t modeToUnix(FileMode m) {
  mode_t out = m & kModePerm;
  if (m & kModeSetuid) out |= S_ISUID;
  if (m & kModeSetgid) out |= S_ISGID;
  if (m & kModeSticky) out |= S_ISVTX;
  return out;
}

// The 32-bit limit makes parseUint refuse anything above 4294967295, so the cast loses nothing.
Result<FileMode> parseMode(std::string_view s) {
  auto v = parseUint(s, 32);
  if (!v) return fail(v.error());
  return static_cast<FileMode>(*v);
}

}  // namespace crate_warden::text
