// SPDX-License-Identifier: MIT
// Linux per-inode attribute flags (the ones lsattr lists and chattr changes): reading and
// writing them through FS_IOC_GETFLAGS/FS_IOC_SETFLAGS, and their short and long texts. The one
// table of the flags: each flag's bit in the kernel's flag word, its chattr letter and long name,
// and the statx attribute that reports it without opening the object; every other spelling of a
// flag in the program is taken from it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "errs/error.hpp"

namespace crate_warden::fsutils {

/// One kernel flag bit (FS_*_FL); the kernel's flag word is 32 bits.
using fsAttr = uint32_t;

/// The 30 kernel flags of one inode. BtreeFmt and HashIdxDir share bit 0x1000.
struct FsAttrs {
  bool SecureDelete = false;        // 0x1        FS_SECRM_FL
  bool UnDelete = false;            // 0x2        FS_UNRM_FL
  bool CompressFile = false;        // 0x4        FS_COMPR_FL
  bool SyncUpdate = false;          // 0x8        FS_SYNC_FL
  bool Immutable = false;           // 0x10       FS_IMMUTABLE_FL
  bool AppendOnly = false;          // 0x20       FS_APPEND_FL
  bool NoDumpFile = false;          // 0x40       FS_NODUMP_FL
  bool NoUpdateAtime = false;       // 0x80       FS_NOATIME_FL
  bool IsDirty = false;             // 0x100      FS_DIRTY_FL
  bool CompressedClusters = false;  // 0x200      FS_COMPRBLK_FL
  bool NoCompress = false;          // 0x400      FS_NOCOMP_FL
  bool EncFile = false;             // 0x800      FS_ENCRYPT_FL
  bool BtreeFmt = false;            // 0x1000     FS_BTREE_FL
  bool HashIdxDir = false;          // 0x1000     FS_INDEX_FL
  bool AfsDir = false;              // 0x2000     FS_IMAGIC_FL
  bool ReservedExt3 = false;        // 0x4000     FS_JOURNAL_DATA_FL
  bool NoMergeTail = false;         // 0x8000     FS_NOTAIL_FL
  bool DirSync = false;             // 0x10000    FS_DIRSYNC_FL
  bool DirTop = false;              // 0x20000    FS_TOPDIR_FL
  bool ReservedExt4a = false;       // 0x40000    FS_HUGE_FILE_FL
  bool Extents = false;             // 0x80000    FS_EXTENT_FL
  bool VerityProtected = false;     // 0x100000   FS_VERITY_FL
  bool LargeEaInode = false;        // 0x200000   FS_EA_INODE_FL
  bool ReservedExt4b = false;       // 0x400000   FS_EOFBLOCKS_FL
  bool NoCOWFile = false;           // 0x800000   FS_NOCOW_FL
  bool DAX = false;                 // 0x2000000  FS_DAX_FL
  bool ReservedExt4c = false;       // 0x10000000 FS_INLINE_DATA_FL
  bool UseParentProjId = false;     // 0x20000000 FS_PROJINHERIT_FL
  bool CaseInsensitive = false;     // 0x40000000 FS_CASEFOLD_FL
  bool ReservedExt2 = false;        // 0x80000000 FS_RESERVED_FL

  bool operator==(const FsAttrs&) const = default;
};

/// One row of the flag table: field name, member, bit, kernel constant name, short letter
/// (chattr's) and long name ("-" for flags that are never displayed), and the statx attribute
/// (STATX_ATTR_*) that reports the flag, 0 for a flag that statx does not report.
struct FsAttrInfo {
  std::string_view field;
  bool FsAttrs::*member;
  fsAttr bit;
  std::string_view kern;
  std::string_view shortName;
  std::string_view longName;
  uint64_t statxAttr = 0;
};

#define CW_ATTR(field, bit, kern, s, l, ...) \
  FsAttrInfo { #field, &FsAttrs::field, bit, kern, s, l __VA_OPT__(, ) __VA_ARGS__ }
/// The 30 flags in field order.
inline constexpr std::array<FsAttrInfo, 30> kFsAttrTable = {{
    CW_ATTR(SecureDelete, 0x1, "FS_SECRM_FL", "s", "Secure_Deletion"),
    CW_ATTR(UnDelete, 0x2, "FS_UNRM_FL", "u", "Undelete"),
    CW_ATTR(CompressFile, 0x4, "FS_COMPR_FL", "c", "Compression_Requested", STATX_ATTR_COMPRESSED),
    CW_ATTR(SyncUpdate, 0x8, "FS_SYNC_FL", "S", "Synchronous_Updates"),
    CW_ATTR(Immutable, 0x10, "FS_IMMUTABLE_FL", "i", "Immutable", STATX_ATTR_IMMUTABLE),
    CW_ATTR(AppendOnly, 0x20, "FS_APPEND_FL", "a", "Append_Only", STATX_ATTR_APPEND),
    CW_ATTR(NoDumpFile, 0x40, "FS_NODUMP_FL", "d", "No_Dump", STATX_ATTR_NODUMP),
    CW_ATTR(NoUpdateAtime, 0x80, "FS_NOATIME_FL", "A", "No_Atime"),
    CW_ATTR(IsDirty, 0x100, "FS_DIRTY_FL", "-", "-"),
    CW_ATTR(CompressedClusters, 0x200, "FS_COMPRBLK_FL", "-", "-"),
    CW_ATTR(NoCompress, 0x400, "FS_NOCOMP_FL", "m", "Dont_Compress"),
    CW_ATTR(EncFile, 0x800, "FS_ENCRYPT_FL", "E", "Encrypted", STATX_ATTR_ENCRYPTED),
    CW_ATTR(BtreeFmt, 0x1000, "FS_BTREE_FL", "-", "-"),
    CW_ATTR(HashIdxDir, 0x1000, "FS_INDEX_FL", "I", "Indexed_directory"),
    CW_ATTR(AfsDir, 0x2000, "FS_IMAGIC_FL", "-", "-"),
    CW_ATTR(ReservedExt3, 0x4000, "FS_JOURNAL_DATA_FL", "j", "Journaled_Data"),
    CW_ATTR(NoMergeTail, 0x8000, "FS_NOTAIL_FL", "t", "No_Tailmerging"),
    CW_ATTR(DirSync, 0x10000, "FS_DIRSYNC_FL", "D", "Synchronous_Directory_Updates"),
    CW_ATTR(DirTop, 0x20000, "FS_TOPDIR_FL", "T", "Top_of_Directory_Hierarchies"),
    CW_ATTR(ReservedExt4a, 0x40000, "FS_HUGE_FILE_FL", "-", "-"),
    CW_ATTR(Extents, 0x80000, "FS_EXTENT_FL", "e", "Extents"),
    CW_ATTR(VerityProtected, 0x100000, "FS_VERITY_FL", "V", "Verity", STATX_ATTR_VERITY),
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

/// The 30 flags in field order (kFsAttrTable).
const std::array<FsAttrInfo, 30>& fsAttrTable();

/// The row of the field named field; a name that is not in the table does not compile.
consteval const FsAttrInfo& fsAttrRow(std::string_view field) {
  for (const auto& row : kFsAttrTable) {
    if (row.field == field) return row;
  }
  throw "no such flag field";
}

/// The flags the tool acts on: the age rules add immutable and append-only; these two and verity
/// stop a removal.
inline constexpr const FsAttrInfo& kImmutable = fsAttrRow("Immutable");
inline constexpr const FsAttrInfo& kAppendOnly = fsAttrRow("AppendOnly");
inline constexpr const FsAttrInfo& kVerity = fsAttrRow("VerityProtected");

/// The statx attributes that report the flags of word; flags that statx does not report are
/// left out.
constexpr uint64_t statxAttrsOf(uint32_t word) {
  uint64_t attrs = 0;
  for (const auto& row : kFsAttrTable) {
    if ((word & row.bit) != 0) attrs |= row.statxAttr;
  }
  return attrs;
}

namespace detail {
// The rows that statx reports, picked from the table at compile time.
inline constexpr std::size_t kStatxRows = [] {
  std::size_t n = 0;
  for (const auto& row : kFsAttrTable) n += row.statxAttr != 0 ? 1 : 0;
  return n;
}();
inline constexpr std::array<const FsAttrInfo*, kStatxRows> kStatxReported = [] {
  std::array<const FsAttrInfo*, kStatxRows> out{};
  std::size_t i = 0;
  for (const auto& row : kFsAttrTable) {
    if (row.statxAttr != 0) out[i++] = &row;
  }
  return out;
}();
}  // namespace detail

/// The flag word that the statx attributes attrs report (the inverse of statxAttrsOf). A test
/// per reported flag, unrolled: it is asked once per path a walk judges.
constexpr uint32_t flagsOfStatx(uint64_t attrs) {
  return [attrs]<std::size_t... I>(std::index_sequence<I...>) {
    return ((attrs & detail::kStatxReported[I]->statxAttr ? detail::kStatxReported[I]->bit : 0u) | ... | 0u);
  }(std::make_index_sequence<detail::kStatxRows>());
}

/// Whether flag is set as the statx st reports it; nullopt when the filesystem does not say
/// (its attribute is not in stx_attributes_mask) or statx never reports the flag.
constexpr std::optional<bool> statxReports(const struct statx& st, const FsAttrInfo& flag) {
  if (flag.statxAttr == 0 || (st.stx_attributes_mask & flag.statxAttr) == 0) return std::nullopt;
  return (st.stx_attributes & flag.statxAttr) != 0;
}

/// Field name to bit and kernel constant name to bit (30 entries each), and their inverses.
/// For the shared bit 0x1000 an inverse holds either of the two names.
const std::map<std::string, fsAttr>& AttrNameValueMap();
const std::map<std::string, fsAttr>& KernelNameValueMap();
const std::map<fsAttr, std::string>& AttrValueNameMap();
const std::map<fsAttr, std::string>& KernelValueNameMap();

/// The map with keys and values swapped; of several keys with one value, one survives.
template <typename K, typename V>
std::map<V, K> invertMap(const std::map<K, V>& m) {
  std::map<V, K> out;
  for (const auto& [k, v] : m) out[v] = k;
  return out;
}

/// The display order of lsattr: 22 field names; the 8 flags labelled "-" are not in it.
inline constexpr std::array<std::string_view, 22> linuxFsAttrsListOrder = {
    "SecureDelete",  "UnDelete",        "SyncUpdate",      "DirSync",   "Immutable",    "AppendOnly",
    "NoDumpFile",    "NoUpdateAtime",   "CompressFile",    "EncFile",   "ReservedExt3", "HashIdxDir",
    "NoMergeTail",   "DirTop",          "Extents",         "NoCOWFile", "DAX",          "CaseInsensitive",
    "ReservedExt4c", "UseParentProjId", "VerityProtected", "NoCompress"};

/// The record of a flag word: a field is true when its bit is set.
FsAttrs fromWord(uint32_t word);
/// base with every field's bit set or cleared as the record says (table order, so of the
/// two fields on bit 0x1000 HashIdxDir decides).
uint32_t toWord(const FsAttrs& a, uint32_t base);

// Flags are read and written only through a descriptor. An object found by a walk is reached
// through lib/safefs (Object::withFlagsFd), which pins it and hands over a descriptor of the
// verified object: a path form would follow a symbolic link that someone swapped into any of
// the path's directories between the walk and the call.

/// The flags of an open file; the bare system error on failure ("inappropriate ioctl for
/// device" where a filesystem has no flags).
Result<FsAttrs> GetAttrs(int fd);

/// Makes the flags of an open file agree with every field of a; a null record does nothing.
/// Nothing is written when the flags already agree. A failed read is the bare system error; a
/// failed write reads "ioctl: SYS_IOCTL: <cause>".
Result<void> Apply(const FsAttrs* a, int fd);

/// The 22-character short form in lsattr order ("----i---------e-------"); 22 "-" for null.
std::string String(const FsAttrs* a);
/// The short form of a flag word, as String gives it for fromWord(word).
std::string StringOfWord(uint32_t word);
/// The long names of the listed true fields joined by ", "; "---" for null or none.
std::string StringLong(const FsAttrs* a);

/// The flag word of an open file; the bare system error on failure.
Result<uint32_t> getAttrs(int fd);
/// Adds / removes bit in the flag word of an open file (read-modify-write; no write when the
/// word already agrees).
Result<void> setAttrs(int fd, fsAttr bit);
Result<void> unsetAttrs(int fd, fsAttr bit);
/// Makes the flags of an open file agree with a, with one read and at most one write
/// (see applyWord for the verity bit).
Result<void> applyFd(int fd, const FsAttrs& a);

/// getAttrs and applyFd for callers that hand their errors on to a run's result, where a bare
/// cause ("invalid argument") would not say what failed where: an error reads "ioctl
/// FS_IOC_GETFLAGS PATH: CAUSE" or "ioctl FS_IOC_SETFLAGS PATH: CAUSE" and keeps its errno, so
/// isNotSupported still recognises a filesystem without inode flags. path only names the
/// object; the calls go through fd.
Result<uint32_t> getAttrsOf(int fd, std::string_view path);
Result<void> applyFdOf(int fd, const FsAttrs& a, std::string_view path);

/// Writes `want` over `current` through write. Clearing or setting the verity bit is not
/// possible through FS_IOC_SETFLAGS on most filesystems: when a write that changes that bit
/// fails, the write is retried with the bit left as it is, so the other changes still happen.
Result<void> applyWord(uint32_t current, uint32_t want, const std::function<Result<void>(uint32_t)>& write);

}  // namespace crate_warden::fsutils
