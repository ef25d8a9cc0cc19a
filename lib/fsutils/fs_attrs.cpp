// SPDX-License-Identifier: MIT
#include "lib/fsutils/fs_attrs.hpp"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/text/text.hpp"

namespace crate_warden::fsutils {
namespace {

constexpr const auto& kTable = kFsAttrTable;

constexpr fsAttr kVerityBit = kVerity.bit;

// The table rows in display order, resolved once from the field names.
const std::array<const FsAttrInfo*, linuxFsAttrsListOrder.size()>& listed() {
  // A function-local static is built once, on first use, even with several threads. The pointers
  // stay valid because the table has static storage. Each name in linuxFsAttrsListOrder must equal
  // a field name of the table: an unmatched one would leave a null pointer here, which String and
  // StringLong dereference.
  static const auto rows = [] {
    std::array<const FsAttrInfo*, linuxFsAttrsListOrder.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      for (const auto& row : kTable) {
        if (row.field == linuxFsAttrsListOrder[i]) out[i] = &row;
      }
    }
    return out;
  }();
  return rows;
}

Result<void> writeWord(int fd, uint32_t word) {
  // The ioctl takes a pointer to an int-sized flag word.
  int value = static_cast<int>(word);
  if (::ioctl(fd, FS_IOC_SETFLAGS, &value) != 0) {
    // errno is copied first because building the message may change it.
    int e = errno;
    return fail("ioctl: SYS_IOCTL: " + errnoMessage(e), e);
  }
  return {};
}

}  // namespace

const std::array<FsAttrInfo, 30>& fsAttrTable() { return kTable; }

namespace {

// Name to bit, the name taken from one column of the table.
std::map<std::string, fsAttr> nameToBit(std::string_view FsAttrInfo::*column) {
  std::map<std::string, fsAttr> out;
  for (const auto& row : kTable) out.emplace(row.*column, row.bit);
  return out;
}

}  // namespace

const std::map<std::string, fsAttr>& AttrNameValueMap() {
  static const auto m = nameToBit(&FsAttrInfo::field);
  return m;
}

const std::map<std::string, fsAttr>& KernelNameValueMap() {
  static const auto m = nameToBit(&FsAttrInfo::kern);
  return m;
}

const std::map<fsAttr, std::string>& AttrValueNameMap() {
  // invertMap walks the names in sorted order and a later one overwrites an earlier one, so 0x1000
  // ends up as HashIdxDir, after BtreeFmt, and the 30 names give 29 entries.
  static const auto m = invertMap(AttrNameValueMap());
  return m;
}

const std::map<fsAttr, std::string>& KernelValueNameMap() {
  static const auto m = invertMap(KernelNameValueMap());
  return m;
}

FsAttrs fromWord(uint32_t word) {
  FsAttrs a;
  for (const auto& row : kTable) a.*row.member = (word & row.bit) == row.bit;
  return a;
}

uint32_t toWord(const FsAttrs& a, uint32_t base) {
  // Bits that no row names, such as 0x1000000, pass through from base, so applying a record leaves
  // flags it cannot express as they were.
  for (const auto& row : kTable) {
    if (a.*row.member) {
      base |= row.bit;
    } else {
      base &= ~row.bit;
    }
  }
  return base;
}

Result<uint32_t> getAttrs(int fd) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) {
    int e = errno;
    return fail(errnoMessage(e), e);
  }
  return static_cast<uint32_t>(value);
}

Result<void> setAttrs(int fd, fsAttr bit) {
  auto word = getAttrs(fd);
  if (!word) return fail(word.error());
  // With several bits given, the write is skipped only if all are set, whereas unsetAttrs skips
  // only if none is. For word 0x10 and bit 0x30, setAttrs writes 0x30 and unsetAttrs writes 0.
  if ((*word & bit) == bit) return {};
  return writeWord(fd, *word | bit);
}

Result<void> unsetAttrs(int fd, fsAttr bit) {
  auto word = getAttrs(fd);
  if (!word) return fail(word.error());
  if ((*word & bit) == 0) return {};
  return writeWord(fd, *word & ~bit);
}

Result<void> applyWord(uint32_t current, uint32_t want, const std::function<Result<void>(uint32_t)>& write) {
  if (want == current) return {};
  auto written = write(want);
  // A failure is final unless the refused word would have changed the verity bit.
  if (written || ((want ^ current) & kVerityBit) == 0) return written;
  // Verity is enabled through its own ioctl and cannot be switched by the flag word on most
  // filesystems; keep it as it is and make the remaining changes.
  uint32_t without = (want & ~kVerityBit) | (current & kVerityBit);
  // With current 0x100010 and want 0, the retry word is 0x100000: verity stays and immutable goes.
  // If verity was the sole difference, nothing is left to write and the call succeeds with the bit
  // unchanged.
  if (without == current) return {};
  return write(without);
}

Result<void> applyFd(int fd, const FsAttrs& a) {
  auto word = getAttrs(fd);
  if (!word) return fail(word.error());
  // The word just read serves both as the base for toWord and as the value to compare with, so an
  // agreeing record ends without a write.
  return applyWord(*word, toWord(a, *word), [fd](uint32_t w) { return writeWord(fd, w); });
}

Result<uint32_t> getAttrsOf(int fd, std::string_view path) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return fail(sysError("ioctl FS_IOC_GETFLAGS", path, errno));
  return static_cast<uint32_t>(value);
}

Result<void> applyFdOf(int fd, const FsAttrs& a, std::string_view path) {
  auto word = getAttrsOf(fd, path);
  if (!word) return fail(word.error());
  // The lambda holds path as a view, which is enough because applyWord calls it before returning
  // and does not keep it.
  return applyWord(*word, toWord(a, *word), [fd, path](uint32_t w) -> Result<void> {
    int value = static_cast<int>(w);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &value) != 0)
      return fail(sysError("ioctl FS_IOC_SETFLAGS", path, errno));
    return {};
  });
}

Result<FsAttrs> GetAttrs(int fd) {
  auto word = getAttrs(fd);
  if (!word) return fail(word.error());
  return fromWord(*word);
}

Result<void> Apply(const FsAttrs* a, int fd) {
  if (a == nullptr) return {};
  return applyFd(fd, *a);
}

std::string String(const FsAttrs* a) {
  std::string out(linuxFsAttrsListOrder.size(), '-');
  if (a == nullptr) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Position i belongs to the i-th name of the display order. The listed rows have one-letter
    // short names, so the first character is the whole name.
    if ((*a).*listed()[i]->member) out[i] = listed()[i]->shortName[0];
  }
  return out;
}

std::string StringOfWord(uint32_t word) {
  const FsAttrs a = fromWord(word);
  return String(&a);
}

std::string StringLong(const FsAttrs* a) {
  std::string out;
  if (a != nullptr) {
    for (const auto* row : listed()) {
      if (!((*a).*row->member)) continue;
      if (!out.empty()) out += ", ";
      out += row->longName;
    }
  }
  // A record whose true fields are all unlisted, such as IsDirty alone, also ends here with an
  // empty text.
  return out.empty() ? "---" : out;
}

}  // namespace crate_warden::fsutils
