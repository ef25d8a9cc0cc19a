// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "checks/checks.hpp"
#include "lib/path_helpers/path_helpers.hpp"
#include "lib/safefs/admin_path.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::checks {
namespace {

struct CephRow {
  std::unique_ptr<RE2> pattern;
  std::string_view type;
};

std::vector<CephRow> makeRows(std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
  std::vector<CephRow> out;
  for (auto [pattern, type] : rows) out.push_back({std::make_unique<RE2>(pattern), type});
  return out;
}

// Matched against the filesystem type; only goofys is left open at the end. CephFS comes through
// the kernel client ("ceph") or through ceph-fuse.
const std::vector<CephRow>& cephMntTypes() {
  static const auto rows = makeRows({{"^ceph$", "cephfs"},
                                     {"^fuse\\.ceph-fuse$", "cephfs"},
                                     {"^fuse\\.rclone$", "s3"},
                                     {"^fuse\\.s3fs$", "s3"},
                                     {"^fuse\\.goofys", "s3"}});
  return rows;
}

// Matched against the device.
const std::vector<CephRow>& cephDevTypes() {
  static const auto rows = makeRows({{"^/dev/rbd([0-9]+|/.+)$", "rbd"}});
  return rows;
}

// Opens the check file rel beneath the mount, creating it. The mount is resolved as an
// administrator's path (a link on the way only when root owns it and its directory); beneath it
// no link is followed at all, so a link at the file's name, or in a directory above it, cannot
// make root write elsewhere; and nothing is created or written in a directory that root does
// not own (a customer's: no file of root's appears there, no hard link to one is truncated). O_NONBLOCK: a
// FIFO at the name fails instead of waiting for a reader. Errors name the whole path, file, except a refused
// transition, which names its component.
Result<sysinfo::UniqueFd> openCheckFile(const std::string& mount, const std::string& rel,
                                        const std::string& file) {
  auto mountDir = safefs::openAdminDir(mount);
  if (!mountDir) return fail(mountDir.error());
  auto byName = [&](const Error& e) { return e.errnum() == EPERM ? e : sysError("open", file, e.errnum()); };
  auto dir = safefs::openAdminDirBelow(*mountDir,
                                       path_helpers::dirName(rel) == "." ? "" : path_helpers::dirName(rel));
  if (!dir) return fail(byName(dir.error()));
  // A customer's directory gets no file of root's, not even an empty one left by a refusal.
  if (dir->st.st_uid != 0) {
    return fail(Error(fmt::format("open {}: not writing a check file in a directory that root does not own",
                                  text::shortPath(file)),
                      EPERM));
  }
  const std::string name(path_helpers::baseName(rel));
  sysinfo::UniqueFd fd(::openat(dir->fd.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) return fail(sysError("open", file, errno));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("open", file, errno));
  if (auto ok = safefs::checkTransition(dir->st, st, file); !ok) return fail(ok.error());
  if (S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return fail(sysError("open", file, errno));
  return fd;
}

// The answer with the time the mount took to answer, from the first system call on it (the
// canonical path) to the end of the write check.
run::Outcome timed(run::exitStat status, std::string message, std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return run::Outcome::perf(
      status, std::move(message),
      {{.Name = "response_time", .Value = took.count(), .UOM = "s", .Min = int64_t{0}}});
}

// Why the mount entry does not meet --enforce-ceph and --ceph-type, as the WARN line says it;
// nothing when it does.
std::optional<std::string> cephMismatch(const sysinfo::MountEntry& entry, const internal::CheckMount& args,
                                        const std::string& mount) {
  if (!args.EnforceCeph) return std::nullopt;
  const std::string type = cephTypeOf(entry.Fstype, entry.Device);
  if (type.empty())
    return fmt::format("The specified mount path '{}' is mounted but it is not a Ceph mount type ('{}').",
                       mount, entry.Fstype);
  if (args.CephType && *args.CephType != type)
    return fmt::format(
        "The specified mount path '{}' is mounted and is a Ceph mount type, but not of the right type ('{}' "
        "and "
        "not '{}').",
        mount, entry.Fstype, *args.CephType);
  return std::nullopt;
}

// Writes the check file: why it could not, as the CRIT line says it; nothing when it could. The
// file stays open until the run ends, as it did when the check ended the run itself: its close,
// which on a FUSE mount hands the file to the storage, neither counts in the response time nor
// holds back the line.
std::optional<std::string> writeCheckFile(const MountStart& m, const std::string& file, run::Context& ctx) {
  logging::Logger& log = ctx.log;
  auto fd = openCheckFile(m.mount, m.checkRel, file);
  if (!fd) {
    const Error& e = fd.error();
    log.Err("checks.Mount: Error opening file '{}' for writing: {}", file, e.text());
    return fmt::format("Failed to open check file '{}' for writing on mount '{}': {}", file, m.mount,
                       run::resultText(e.text()));
  }
  const sysinfo::UniqueFd& held = ctx.keep<sysinfo::UniqueFd>(std::move(*fd));
  const std::string line =
      fmt::format("Writable mount check completed: {}\n", text::formatTime(text::nowTime()));
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(held.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = sysError("write", file, n < 0 ? errno : EIO);
      log.Err("checks.Mount: Error writing to file '{}': {}", file, e.text());
      return fmt::format("Failed to write to check file '{}' on mount '{}': {}", file, m.mount,
                         run::resultText(e.text()));
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string cephTypeOf(std::string_view fstype, std::string_view device) {
  for (const auto& row : cephMntTypes())
    if (RE2::PartialMatch(fstype, *row.pattern)) return std::string(row.type);
  for (const auto& row : cephDevTypes())
    if (RE2::PartialMatch(device, *row.pattern)) return std::string(row.type);
  return "";
}

Result<MountStart> startMount(const std::string& mntPath, internal::CheckMount& args, run::Context& ctx) {
  logging::Logger& log = ctx.log;
  log.Debug("checks.Mount: Checking mount path '{}'.", mntPath);

  MountStart m;
  m.mount = mntPath;
  while (m.mount.ends_with('/')) m.mount.pop_back();
  // The root filesystem is a mount like any other: "/" (or "//") names it, not an empty path.
  if (m.mount.empty() && !mntPath.empty()) m.mount.push_back('/');
  const std::string given = m.mount;
  ctx.deadline.setPhase(fmt::format("checking the mount path '{}'", given));
  m.start = std::chrono::steady_clock::now();
  if (auto r = path_helpers::RealPath(m.mount); !r) {
    log.Err("checks.Mount: Error canonizing mount path '{}': {}.", given, r.error().text());
    return fail(r.error());
  }
  if (!args.Fpath) return m;
  // The check file relative to the mount, lexically clean: a leading "/" is ignored as the
  // join ignores it, and a path that still climbs out with ".." names a file off the mount.
  std::string_view rel = *args.Fpath;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  m.checkRel = path_helpers::cleanPath(rel);
  if (m.checkRel == ".." || m.checkRel.starts_with("../")) {
    Error e(fmt::format("check file '{}' is not beneath the mount '{}'", *args.Fpath, m.mount), EXDEV);
    log.Err("checks.Mount: Received error placing RW check file '{}': {}", *args.Fpath, e.text());
    return fail(e);
  }
  const std::string joinedGiven = path_helpers::cleanPath(m.mount + "/" + m.checkRel);
  std::string joined = joinedGiven;
  if (auto r = path_helpers::RealPath(joined); !r) {
    log.Err("checks.Mount: Received error canonizing RW check file path '{}': {}", joinedGiven,
            r.error().text());
    return fail(r.error());
  }
  args.Fpath = joined;
  return m;
}

Result<run::Outcome> Mount(const MountStart& m, const internal::CheckMount& args, run::Context& ctx,
                           const sysinfo::MountTable& table) {
  auto entries = table.partitions();
  if (!entries) {
    ctx.log.Err("checks.Mount: Error fetching partition set: {}", entries.error().text());
    return fail(entries.error());
  }
  const sysinfo::MountEntry* entry = nullptr;
  for (const auto& e : *entries) {
    if (e.Mountpoint == m.mount) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr)
    return timed(run::StatCrit, fmt::format("The specified mount path '{}' has no disk mounted!", m.mount),
                 m.start);
  if (auto wrong = cephMismatch(*entry, args, m.mount))
    return timed(run::StatWarn, std::move(*wrong), m.start);
  if (args.Fpath) {
    if (auto failed = writeCheckFile(m, *args.Fpath, ctx))
      return timed(run::StatCrit, std::move(*failed), m.start);
  }
  return timed(
      run::StatOK,
      fmt::format("'{}' is mounted on '{}' with mount type '{}'.", entry->Device, m.mount, entry->Fstype),
      m.start);
}

}  // namespace crate_warden::checks
