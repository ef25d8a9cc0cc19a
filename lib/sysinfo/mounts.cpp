// SPDX-License-Identifier: MIT
#include "lib/sysinfo/mounts.hpp"

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/sysinfo/procfs.hpp"
#include "lib/text/text.hpp"

namespace crate_warden::sysinfo {
namespace {

// Turns mount-table text into MountEntry values through libmount, then replaces device aliases by
// the names they stand for. partitions() walks its sources until one can be read, hands that text
// to parseMountTable and passes each entry through resolveDevice. An unreadable source leads to
// the next one, but a source that reads and then fails to parse ends the search with an error. The
// deleters let unique_ptr release the libmount and stdio handles on every return path.
struct TableFree {
  void operator()(libmnt_table* t) const { mnt_unref_table(t); }
};
struct IterFree {
  void operator()(libmnt_iter* i) const { mnt_free_iter(i); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// libmount skips a line it cannot parse unless told otherwise; for us it is an error.
int refuseMalformed(libmnt_table*, const char*, int) { return -EINVAL; }

// Empty items between commas are kept, a trailing comma adds none: "rw,,a" gives "rw", "" and "a",
// while "rw," gives just "rw".
std::vector<std::string> splitOptions(const char* opts) {
  std::vector<std::string> out;
  if (!opts) return out;
  std::string_view s = opts;
  while (!s.empty()) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// "a/b/../c" style link targets made absolute against the link's directory and cleaned.
std::string resolveLinkTarget(const std::string& link, const std::string& target) {
  // For the link /dev/mapper/vg-root with target ../dm-0 this joins /dev/mapper/../dm-0; the ".."
  // then removes "mapper" and the result is /dev/dm-0.
  std::string joined = target.starts_with('/') ? target : link.substr(0, link.rfind('/') + 1) + target;
  std::vector<std::string_view> parts;
  std::string_view s = joined;
  while (!s.empty()) {
    size_t slash = s.find('/');
    std::string_view part = s.substr(0, slash);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, as in the kernel's own path
      // lookup.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  // readlink writes no terminating NUL, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<std::vector<MountEntry>> parseMountTable(std::string_view text, std::string_view name) {
  const std::string label(name);
  std::unique_ptr<libmnt_table, TableFree> tb(mnt_new_table());
  if (!tb) return fail(sysError("parse mount table", label, ENOMEM));
  mnt_table_set_parser_errcb(tb.get(), refuseMalformed);
  // fmemopen cannot open an empty buffer for reading; an empty table has no entries.
  if (text.empty()) return std::vector<MountEntry>{};
  // The stream reads straight from text, which must stay alive until parsing ends; mode "r" never
  // writes through the cast pointer.
  std::unique_ptr<FILE, FileClose> f(::fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
  if (!f) return fail(sysError("parse mount table", label, errno));
  int rc = mnt_table_parse_stream(tb.get(), f.get(), label.c_str());
  if (rc != 0) return fail(fmt::format("parse mount table {}: malformed line", label), rc < 0 ? -rc : EINVAL);

  std::vector<MountEntry> out;
  std::unique_ptr<libmnt_iter, IterFree> it(mnt_new_iter(MNT_ITER_FORWARD));
  libmnt_fs* fs = nullptr;
  // fs and its strings belong to the table, so they are copied into e before tb releases them.
  while (mnt_table_next_fs(tb.get(), it.get(), &fs) == 0) {
    MountEntry e;
    if (const char* s = mnt_fs_get_source(fs)) e.Device = s;
    if (const char* s = mnt_fs_get_target(fs)) e.Mountpoint = s;
    if (const char* s = mnt_fs_get_fstype(fs)) e.Fstype = s;
    e.Opts = splitOptions(mnt_fs_get_options(fs));
    dev_t dev = mnt_fs_get_devno(fs);
    e.DevMajor = major(dev);
    e.DevMinor = minor(dev);
    out.push_back(std::move(e));
  }
  return out;
}

std::string MountTable::resolveDevice(const MountEntry& e) const {
  if (e.Device.starts_with("/dev/mapper/")) {
    // The prefix only decides where the link is read; the target is resolved against the
    // unprefixed name, so the prefix stays out of the result.
    if (auto target = readLink(devPrefix_ + e.Device)) return resolveLinkTarget(e.Device, *target);
    return e.Device;
  }
  if (e.Device == "/dev/root") {
    unsigned maj = e.DevMajor, min = e.DevMinor;
    // 0:0 means the table carried no device number, so the mountpoint itself is asked.
    if (maj == 0 && min == 0) {
      struct stat st {};
      if (::stat(e.Mountpoint.c_str(), &st) != 0) return e.Device;
      maj = major(st.st_dev);
      min = minor(st.st_dev);
    }
    auto target = readLink(fmt::format("{}/dev/block/{}:{}", sysRoot_, maj, min));
    if (!target) return e.Device;
    // Only the last component counts: a target ending in /block/sda/sda1 gives /dev/sda1.
    return "/dev/" + target->substr(target->rfind('/') + 1);
  }
  return e.Device;
}

Result<std::vector<MountEntry>> MountTable::partitions() const {
  std::optional<Error> first;
  for (const auto& src : sources_) {
    auto text = readTextFile(src);
    if (!text) {
      // The first failure is kept, so when no source can be read the error names the preferred
      // one.
      if (!first) first = text.error();
      continue;
    }
    auto entries = parseMountTable(*text, src);
    if (!entries) return fail(entries.error());
    for (auto& e : *entries) e.Device = resolveDevice(e);
    return entries;
  }
  if (!first) return fail("no mount table to read");
  return fail(*first);
}

}  // namespace crate_warden::sysinfo
