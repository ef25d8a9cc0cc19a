// SPDX-License-Identifier: MIT
#include "lib/fsutils/fs_attrs.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace crate_warden::fsutils {
namespace {

using test::TempDir;

// The flag word of path as the kernel reports it, read independently of the code under test.
uint32_t kernelWord(const std::string& path) {
  // Read-only access is enough for the flag ioctls, and it also opens directories and immutable
  // files, which refuse to be opened for writing.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The fatal ASSERT macros need a function returning void, so a failure here is recorded and the
  // helper goes on, returning 0 when the ioctl fails too.
  EXPECT_GE(fd, 0) << path;
  int word = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &word), 0) << path;
  ::close(fd);
  return static_cast<uint32_t>(word);
}

// Replaces the whole word, so callers OR their flags into kernelWord to keep what the filesystem
// set itself. Setting or clearing immutable and append-only needs the matching Linux capability. A
// failed ASSERT leaves this helper but not the calling test.
void setKernelWord(const std::string& path, uint32_t word) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  int value = static_cast<int>(word);
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &value), 0) << path << ": " << errnoMessage(errno);
  ::close(fd);
}

// The kernel moves an inode's change time when its flags are written, which makes an unchanged
// time evidence that no write took place.
struct timespec changeTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_ctim;
}

// The expected values come from the macros of linux/fs.h, so a mistyped bit in the table's own
// literals shows up here.
TEST(FsAttrs, TableAgreesWithKernelHeader) {
  const std::map<std::string, fsAttr> kernel = {
      {"FS_SECRM_FL", FS_SECRM_FL},
      {"FS_UNRM_FL", FS_UNRM_FL},
      {"FS_COMPR_FL", FS_COMPR_FL},
      {"FS_SYNC_FL", FS_SYNC_FL},
      {"FS_IMMUTABLE_FL", FS_IMMUTABLE_FL},
      {"FS_APPEND_FL", FS_APPEND_FL},
      {"FS_NODUMP_FL", FS_NODUMP_FL},
      {"FS_NOATIME_FL", FS_NOATIME_FL},
      {"FS_DIRTY_FL", FS_DIRTY_FL},
      {"FS_COMPRBLK_FL", FS_COMPRBLK_FL},
      {"FS_NOCOMP_FL", FS_NOCOMP_FL},
      {"FS_ENCRYPT_FL", FS_ENCRYPT_FL},
      {"FS_BTREE_FL", FS_BTREE_FL},
      {"FS_INDEX_FL", FS_INDEX_FL},
      {"FS_IMAGIC_FL", FS_IMAGIC_FL},
      {"FS_JOURNAL_DATA_FL", FS_JOURNAL_DATA_FL},
      {"FS_NOTAIL_FL", FS_NOTAIL_FL},
      {"FS_DIRSYNC_FL", FS_DIRSYNC_FL},
      {"FS_TOPDIR_FL", FS_TOPDIR_FL},
      {"FS_HUGE_FILE_FL", FS_HUGE_FILE_FL},
      {"FS_EXTENT_FL", FS_EXTENT_FL},
      {"FS_VERITY_FL", FS_VERITY_FL},
      {"FS_EA_INODE_FL", FS_EA_INODE_FL},
      {"FS_EOFBLOCKS_FL", FS_EOFBLOCKS_FL},
      {"FS_NOCOW_FL", FS_NOCOW_FL},
      {"FS_DAX_FL", FS_DAX_FL},
      {"FS_INLINE_DATA_FL", FS_INLINE_DATA_FL},
      {"FS_PROJINHERIT_FL", FS_PROJINHERIT_FL},
      {"FS_CASEFOLD_FL", FS_CASEFOLD_FL},
      {"FS_RESERVED_FL", FS_RESERVED_FL},
  };
  // Comparing whole maps also catches a missing or an extra kernel name, not just a wrong bit.
  EXPECT_EQ(KernelNameValueMap(), kernel);
  EXPECT_EQ(AttrNameValueMap().size(), 30u);
  // Every field's bit matches its kernel constant, and each bit round-trips through the
  // inverse maps; the shared bit 0x1000 comes back as either of its two names.
  for (const auto& row : fsAttrTable()) {
    SCOPED_TRACE(row.field);
    EXPECT_EQ(AttrNameValueMap().at(std::string(row.field)), kernel.at(std::string(row.kern)));
    const std::string& back = AttrValueNameMap().at(row.bit);
    if (row.bit == 0x1000) {
      EXPECT_TRUE(back == "BtreeFmt" || back == "HashIdxDir") << back;
      EXPECT_TRUE(KernelValueNameMap().at(row.bit) == "FS_BTREE_FL" ||
                  KernelValueNameMap().at(row.bit) == "FS_INDEX_FL");
    } else {
      EXPECT_EQ(back, row.field);
      EXPECT_EQ(KernelValueNameMap().at(row.bit), row.kern);
    }
  }
}

// The statx column: the flags that statx reports, by the kernel's constants, and none else; the
// conversions between flag words and statx attributes go through it both ways.
TEST(FsAttrs, StatxColumnAgreesWithKernelHeader) {
  const std::map<std::string_view, uint64_t> reported = {
      {"CompressFile", STATX_ATTR_COMPRESSED}, {"Immutable", STATX_ATTR_IMMUTABLE},
      {"AppendOnly", STATX_ATTR_APPEND},       {"NoDumpFile", STATX_ATTR_NODUMP},
      {"EncFile", STATX_ATTR_ENCRYPTED},       {"VerityProtected", STATX_ATTR_VERITY},
  };
  for (const auto& row : fsAttrTable()) {
    SCOPED_TRACE(row.field);
    auto it = reported.find(row.field);
    // A row missing from the expected map must have 0, so giving another flag a statx attribute
    // means adding it above as well.
    EXPECT_EQ(row.statxAttr, it == reported.end() ? 0 : it->second);
    if (row.statxAttr == 0) continue;
    EXPECT_EQ(statxAttrsOf(row.bit), row.statxAttr);
    EXPECT_EQ(flagsOfStatx(row.statxAttr), row.bit);
  }
  // The no-atime flag has no statx attribute and drops out of the result.
  EXPECT_EQ(statxAttrsOf(kImmutable.bit | kAppendOnly.bit | FS_NOATIME_FL), STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
  // The automount attribute belongs to no row, so the reverse conversion ignores it.
  EXPECT_EQ(flagsOfStatx(STATX_ATTR_VERITY | STATX_ATTR_AUTOMOUNT), FS_VERITY_FL);
  EXPECT_EQ(kImmutable.shortName, "i");
  EXPECT_EQ(kAppendOnly.shortName, "a");

  struct statx st {};
  // The append attribute is set below but absent from the mask, which shows that the mask is
  // consulted before the value.
  st.stx_attributes_mask = STATX_ATTR_IMMUTABLE;
  st.stx_attributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  EXPECT_EQ(statxReports(st, kImmutable), std::optional<bool>(true));
  EXPECT_EQ(statxReports(st, kAppendOnly), std::nullopt) << "not in the mask: the filesystem does not say";
  EXPECT_EQ(statxReports(st, fsAttrRow("NoUpdateAtime")), std::nullopt) << "statx never reports it";
  // Immutable is still in the mask, so a cleared attribute is now a definite false and not
  // nullopt.
  st.stx_attributes = 0;
  EXPECT_EQ(statxReports(st, kImmutable), std::optional<bool>(false));
}

TEST(FsAttrs, ShortAndLongTexts) {
  FsAttrs unlisted;
  // These four fields are absent from the display order, so their record must look like an empty
  // one.
  unlisted.IsDirty = unlisted.AfsDir = unlisted.BtreeFmt = unlisted.ReservedExt2 = true;
  FsAttrs immutableExtents;
  immutableExtents.Immutable = immutableExtents.Extents = true;
  const FsAttrs none;
  // A word of all ones sets all 30 fields, including both that share 0x1000.
  const FsAttrs all = fromWord(0xFFFFFFFF);
  struct Case {
    const char* name;
    const FsAttrs* attrs;
    std::string shortText, longText;
  };
  // Each place in the short text belongs to one name of the display order: Immutable has index 4
  // and Extents index 14, hence four dashes, "i", nine dashes, "e" and seven dashes.
  const Case cases[] = {
      {"absent record", nullptr, std::string(22, '-'), "---"},
      {"no flag", &none, std::string(22, '-'), "---"},
      {"only unlisted flags", &unlisted, std::string(22, '-'), "---"},
      {"immutable and extents", &immutableExtents, "----i---------e-------", "Immutable, Extents"},
      {"every flag", &all, "suSDiadAcEjItTeCxFNPVm",
       "Secure_Deletion, Undelete, Synchronous_Updates, Synchronous_Directory_Updates, "
       "Immutable, Append_Only, No_Dump, No_Atime, Compression_Requested, Encrypted, "
       "Journaled_Data, Indexed_directory, No_Tailmerging, Top_of_Directory_Hierarchies, "
       "Extents, No_COW, DAX, Casefold, Inline_Data, Project_Hierarchy, Verity, Dont_Compress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(String(c.attrs), c.shortText);
    EXPECT_EQ(StringLong(c.attrs), c.longText);
    if (c.attrs != nullptr) {
      // The trip through a word matters for the unlisted record: toWord sets 0x1000 for BtreeFmt,
      // then clears it because HashIdxDir is false. Were the bit kept, an "I" would appear at
      // index 11.
      EXPECT_EQ(StringOfWord(toWord(*c.attrs, 0)), c.shortText);
    }
  }
}

TEST(FsAttrs, SharedBitSetsBothFieldsAndShowsTwelfthLetter) {
  FsAttrs a = fromWord(0x1000);
  EXPECT_TRUE(a.BtreeFmt);
  EXPECT_TRUE(a.HashIdxDir);
  // Both constants have the same value, so the combined word is still 0x1000.
  EXPECT_EQ(a, fromWord(FS_BTREE_FL | FS_INDEX_FL));
  EXPECT_EQ(String(&a), "-----------I----------");
  EXPECT_EQ(StringLong(&a), "Indexed_directory");
  // Every other field maps to its bit alone and back.
  for (const auto& row : fsAttrTable()) {
    SCOPED_TRACE(row.field);
    // This holds for 0x1000 too, because fromWord sets both fields and the later row therefore
    // sets the bit again.
    EXPECT_EQ(toWord(fromWord(row.bit), 0), row.bit);
  }
}

// A read-only descriptor of path for the flag ioctls, closed on destruction.
class FlagsFd {
 public:
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer, and one test below
  // opens a FIFO that has none.
  explicit FlagsFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    // A failed open is recorded but does not end the test; get() then returns -1.
    EXPECT_GE(fd_, 0) << path << ": " << errnoMessage(errno);
  }
  ~FlagsFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(FsAttrs, ApplyOfTheReadRecordWritesNothing) {
  TempDir dir;
  const std::string file = dir / "db.bak";
  test::writeFile(file, "x");
  // Two extra flags keep the record from being trivially empty.
  setKernelWord(file, kernelWord(file) | FS_NODUMP_FL | FS_NOATIME_FL);
  FlagsFd fd(file);
  auto read = GetAttrs(fd.get());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->NoDumpFile);
  EXPECT_TRUE(read->NoUpdateAtime);
  EXPECT_FALSE(read->Immutable);
  // Taken after the setup, because setting the flags moves the change time itself.
  const auto before = changeTime(file);
  ::usleep(20'000);  // a write would move the change time past this point
  // The record was read from this very word, so toWord gives the same word back and applyWord
  // returns before writing.
  ASSERT_TRUE(Apply(&*read, fd.get()));
  const auto after = changeTime(file);
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
  // Any ioctl on descriptor -1 would fail, so success shows that the null record is handled before
  // the descriptor is used.
  EXPECT_TRUE(Apply(nullptr, -1)) << "an absent record touches nothing";
}

// Runs on a file and on a directory, and clears one flag at a time while the neighbouring flags
// must survive.
TEST(FsAttrs, ApplyClearsOnlyImmutable) {
  TempDir dir;
  for (const std::string& path : {dir / "db.bak", dir / "sub"}) {
    SCOPED_TRACE(path);
    if (path.ends_with("sub")) {
      test::makeDirs(path);
    } else {
      test::writeFile(path, "x");
    }
    const uint32_t others = FS_NODUMP_FL | FS_NOATIME_FL | FS_APPEND_FL;
    setKernelWord(path, kernelWord(path) | others | FS_IMMUTABLE_FL);
    // Read back from the kernel and not computed, so the comparisons start from what the
    // filesystem really stored.
    const uint32_t before = kernelWord(path);
    FlagsFd fd(path);
    auto attrs = GetAttrs(fd.get());
    ASSERT_TRUE(attrs) << attrs.error().text();
    ASSERT_TRUE(attrs->Immutable);
    attrs->Immutable = false;
    ASSERT_TRUE(Apply(&*attrs, fd.get()));
    EXPECT_EQ(kernelWord(path), before & ~FS_IMMUTABLE_FL);
    // The second step shows that a record can be edited and applied again. It also lets the object
    // be deleted, since Linux refuses to unlink append-only or immutable inodes.
    attrs->AppendOnly = false;
    ASSERT_TRUE(Apply(&*attrs, fd.get()));
    EXPECT_EQ(kernelWord(path), before & ~(FS_IMMUTABLE_FL | FS_APPEND_FL));
  }
}

TEST(FsAttrs, ObjectsWithoutFlagsGiveTheBareIoctlError) {
  TempDir dir;
  const std::string fifo = dir / "pipe.bak";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FsAttrs record;
  // A set field gives Apply something to change, yet the call ends earlier, at its read of the
  // current word.
  record.NoDumpFile = true;
  for (const std::string& path : {fifo, std::string("/proc/self/status")}) {
    SCOPED_TRACE(path);
    if (::access(path.c_str(), F_OK) != 0) continue;  // /proc not mounted
    FlagsFd fd(path);
    auto got = GetAttrs(fd.get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error("inappropriate ioctl for device", ENOTTY));
    EXPECT_TRUE(isNotSupported(got.error()));
    auto applied = Apply(&record, fd.get());
    ASSERT_FALSE(applied);
    // Apply reads before it writes, so it passes on the same bare error as GetAttrs, without the
    // "ioctl: SYS_IOCTL:" prefix of a failed write.
    EXPECT_EQ(applied.error(), got.error());
    // The forms whose errors travel to a result line name the call and the object.
    const Error named("ioctl FS_IOC_GETFLAGS " + path + ": inappropriate ioctl for device", ENOTTY);
    EXPECT_EQ(getAttrsOf(fd.get(), path).error(), named);
    // For the same reason the apply form names FS_IOC_GETFLAGS here, not FS_IOC_SETFLAGS.
    EXPECT_EQ(applyFdOf(fd.get(), record, path).error(), named);
    EXPECT_TRUE(isNotSupported(named));
  }
}

TEST(FsAttrs, RefusedWriteReadsAsIoctlError) {
  // tmpfs accepts only a few flags and refuses the rest with EOPNOTSUPP.
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  }
  std::string path = "/dev/shm/cw_fs_attrs_XXXXXX";
  // mkstemp replaces the X characters in place, so path afterwards holds the real file name.
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  auto word = getAttrs(fd);
  if (!word) {
    ::close(fd);
    ::unlink(path.c_str());
    GTEST_SKIP() << "this kernel's tmpfs has no inode flags";
  }
  auto set = setAttrs(fd, FS_EXTENT_FL);
  FsAttrs extents = fromWord(*word);
  extents.Extents = true;
  // Tries the same refused flag as setAttrs above, so the two results differ in their wording
  // alone. The verity bit is not among the changes, so applyWord returns the first error without a
  // retry.
  auto named = applyFdOf(fd, extents, path);
  ::close(fd);
  ::unlink(path.c_str());
  // The checks wait until the file is closed and removed, because a failed ASSERT returns at once
  // and would leave it behind.
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), Error("ioctl: SYS_IOCTL: operation not supported", EOPNOTSUPP));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), Error("ioctl FS_IOC_SETFLAGS " + path + ": operation not supported", EOPNOTSUPP));
}

TEST(FsAttrs, SetAndUnsetWriteOnlyWhenNeeded) {
  TempDir dir;
  const std::string file = dir / "f";
  test::writeFile(file, "");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The starting word may already hold flags set by the filesystem, so the expected words are
  // built from it. The steps assume that no-dump and no-atime are clear at the start.
  const uint32_t base = *getAttrs(fd);
  struct Step {
    bool set;
    fsAttr bit;
    uint32_t want;
  };
  // The steps build on each other: the second and third meet a bit that is already as asked, and
  // the last returns to the starting word.
  const Step steps[] = {
      {true, FS_NODUMP_FL, base | FS_NODUMP_FL},
      {true, FS_NODUMP_FL, base | FS_NODUMP_FL},    // already set
      {false, FS_NOATIME_FL, base | FS_NODUMP_FL},  // already clear
      {false, FS_NODUMP_FL, base},
  };
  for (const auto& s : steps) {
    auto r = s.set ? setAttrs(fd, s.bit) : unsetAttrs(fd, s.bit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*getAttrs(fd), s.want);
  }
  ::close(fd);
}

TEST(FsAttrs, VerityBitThatCannotChangeDoesNotStopTheRest) {
  // A kernel that refuses any word changing the verity bit, as some filesystems do.
  std::vector<uint32_t> writes;
  // In numbers this is 0x180010: verity 0x100000, extents 0x80000 and immutable 0x10.
  const uint32_t cur = FS_VERITY_FL | FS_IMMUTABLE_FL | FS_EXTENT_FL;
  struct Case {
    const char* name;
    uint32_t want;
    std::vector<uint32_t> writes;
  };
  // In the first case 0x80000 is refused and 0x180000 follows, with verity put back. In the
  // second, putting verity back gives the current word again, so one attempt is all. The third
  // returns before any write.
  const Case cases[] = {
      {"clearing verity and immutable", FS_EXTENT_FL, {FS_EXTENT_FL, FS_VERITY_FL | FS_EXTENT_FL}},
      {"clearing verity alone", FS_IMMUTABLE_FL | FS_EXTENT_FL, {FS_IMMUTABLE_FL | FS_EXTENT_FL}},
      {"nothing to change", cur, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda tells the first attempt from the retry by the size of this list, so each case has
    // to start with it empty.
    writes.clear();
    auto first = [&](uint32_t w) -> Result<void> {
      writes.push_back(w);
      if (writes.size() == 1 && ((w ^ cur) & FS_VERITY_FL)) {
        return fail("ioctl: SYS_IOCTL: operation not supported", EOPNOTSUPP);
      }
      return {};
    };
    // The call succeeds even where the verity bit could not be cleared; the recorded words show
    // what was tried.
    EXPECT_TRUE(applyWord(cur, c.want, first));
    EXPECT_EQ(writes, c.writes);
  }
  // Other failures are still failures.
  auto refuse = [](uint32_t) -> Result<void> {
    return fail("ioctl: SYS_IOCTL: operation not permitted", EPERM);
  };
  // This word changes verity, so a second write is tried, and its failure is the one returned.
  EXPECT_FALSE(applyWord(cur, FS_EXTENT_FL, refuse));
  // Only immutable differs here, so the first failure is returned with no retry.
  EXPECT_FALSE(applyWord(FS_IMMUTABLE_FL, 0, refuse));
}

}  // namespace
}  // namespace crate_warden::fsutils
