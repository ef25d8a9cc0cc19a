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

#define CW_ATTR(field, bit, kern, s, l) \
  FsAttrInfo { #field, &FsAttrs::field, bit, kern, s, l }
constexpr std::array<FsAttrInfo, 30> kTable = {{
    CW_ATTR(SecureDelete, 0x1, "FS_SECRM_FL", "s", "Secure_Deletion"),
    CW_ATTR(UnDelete, 0x2, "FS_UNRM_FL", "u", "Undelete"),
    CW_ATTR(CompressFile, 0x4, "FS_COMPR_FL", "c", "Compression_Requested"),
    CW_ATTR(SyncUpdate, 0x8, "FS_SYNC_FL", "S", "Synchronous_Updates"),
    CW_ATTR(Immutable, 0x10, "FS_IMMUTABLE_FL", "i", "Immutable"),
    CW_ATTR(AppendOnly, 0x20, "FS_APPEND_FL", "a", "Append_Only"),
    CW_ATTR(NoDumpFile, 0x40, "FS_NODUMP_FL", "d", "No_Dump"),
    CW_ATTR(NoUpdateAtime, 0x80, "FS_NOATIME_FL", "A", "No_Atime"),
    CW_ATTR(IsDirty, 0x100, "FS_DIRTY_FL", "-", "-"),
    CW_ATTR(CompressedClusters, 0x200, "FS_COMPRBLK_FL", "-", "-"),
    CW_ATTR(NoCompress, 0x400, "FS_NOCOMP_FL", "m", "Dont_Compress"),
    CW_ATTR(EncFile, 0x800, "FS_ENCRYPT_FL", "E", "Encrypted"),
    CW_ATTR(BtreeFmt, 0x1000, "FS_BTREE_FL", "-", "-"),
    CW_ATTR(HashIdxDir, 0x1000, "FS_INDEX_FL", "I", "Indexed_directory"),
    CW_ATTR(AfsDir, 0x2000, "FS_IMAGIC_FL", "-", "-"),
    CW_ATTR(ReservedExt3, 0x4000, "FS_JOURNAL_DATA_FL", "j", "Journaled_Data"),
    CW_ATTR(NoMergeTail, 0x8000, "FS_NOTAIL_FL", "t", "No_Tailmerging"),
    CW_ATTR(DirSync, 0x10000, "FS_DIRSYNC_FL", "D", "Synchronous_Directory_Updates"),
    CW_ATTR(DirTop, 0x20000, "FS_TOPDIR_FL", "T", "Top_of_Directory_Hierarchies"),
    CW_ATTR(ReservedExt4a, 0x40000, "FS_HUGE_FILE_FL", "-", "-"),
    CW_ATTR(Extents, 0x80000, "FS_EXTENT_FL", "e", "Extents"),
    CW_ATTR(VerityProtected, 0x100000, "FS_VERITY_FL", "V", "Verity"),
    CW_ATTR(LargeEaInode, 0x200000, "FS_EA_INODE_FL", "-", "-"),
    CW_ATTR(ReservedExt4b, 0x400000, "FS_EOFBLOCKS_FL", "-", "-"),
    CW_ATTR(NoCOWFile, 0x800000, "FS_NOCOW_FL", "C", "No_COW"),
    CW_ATTR(DAX, 0x2000000, "FS_DAX_FL", "x", "DAX"),
    CW_ATTR(ReservedExt4c, 0x10000000, "FS_INLINE_DATA_FL", "N", "Inline_Data"),
    CW_ATTR(UseParentProjId, 0x20000000, "FS_PROJINHERIT_FL", "P", "Project_Hierarchy"),
    CW_ATTR(CaseInsensitive, 0x40000000, "FS_CASEFOLD_FL", "F", "Casefold"),
    CW_ATTR(ReservedExt2, 0x80000000, "FS_RESERVED_FL", "-", "-"),
}};
#undef CW_ATTR

constexpr fsAttr kVerity = 0x100000;

// The table rows in display order, resolved once from the field names.
const std::array<const FsAttrInfo*, linuxFsAttrsListOrder.size()>& listed() {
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
  if (written || ((want ^ current) & kVerity) == 0) return written;
  // Verity is enabled through its own ioctl and cannot be switched by the flag word on most
  // filesystems; keep it as it is and make the remaining changes.
  uint32_t without = (want & ~kVerity) | (current & kVerity);
  if (without == current) return {};
  return write(without);
}

Result<void> applyFd(int fd, const FsAttrs& a) {
  auto word = getAttrs(fd);
  if (!word) return fail(word.error());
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
  return out.empty() ? "---" : out;
}

}  // namespace crate_warden::fsutils
