// SPDX-License-Identifier: MIT
// Linux per-inode attribute flags (the ones lsattr lists and chattr changes): reading and
// writing them through FS_IOC_GETFLAGS/FS_IOC_SETFLAGS, and their short and long texts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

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
/// and long name ("-" for flags that are never displayed).
struct FsAttrInfo {
  std::string_view field;
  bool FsAttrs::*member;
  fsAttr bit;
  std::string_view kern;
  std::string_view shortName;
  std::string_view longName;
};

/// The 30 flags in field order.
const std::array<FsAttrInfo, 30>& fsAttrTable();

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
