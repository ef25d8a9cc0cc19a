// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/text/text.hpp"

namespace crate_warden::text {
namespace {

// Checks both halves of formatMode's output: type letters follow bit order, highest first, and a
// single dash stands in only when there are none.
TEST(FileMode, Format) {
  struct Case {
    FileMode m;
    std::string_view want;
  };
  // Several type bits print several letters, as in "Dc" for a character device. Plain 04755 sets
  // bit 11, which lies between the permission bits and the lowest type letter, so it leaves no
  // trace in the text.
  const Case cases[] = {
      {0644, "-rw-r--r--"},
      {0, "----------"},
      {kModeDir | 0755, "drwxr-xr-x"},
      {kModeDir | 0750, "drwxr-x---"},
      {kModeSymlink | 0777, "Lrwxrwxrwx"},
      {kModeSetuid | 0755, "urwxr-xr-x"},
      {kModeDevice | kModeCharDevice | 0620, "Dcrw--w----"},
      {kModeDir | kModeSticky | 0777, "dtrwxrwxrwx"},
      {kModeNamedPipe | kModeSocket | kModeSetgid | 0600, "pSgrw-------"},
      {kModeAppend | kModeExclusive | kModeTemporary | kModeIrregular, "alT?---------"},
      {0xFFFFFFFFu, "dalTLDpSugct?rwxrwxrwx"},
      {04755, "-rwxr-xr-x"},  // octal 4000 of a number is no set-user-id bit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatMode(c.m), c.want);
  }
}

// Runs each stat value through modeFromStat and the result through modeToUnix. The file kind does
// not come back, but the set-id and sticky bits do, so S_IFDIR | S_ISVTX | 0777 returns as S_ISVTX
// | 0777.
TEST(FileMode, FromStatAndBack) {
  struct Case {
    mode_t st;
    FileMode word;
    mode_t applied;  // what modeToUnix gives back
  };
  const Case cases[] = {
      {S_IFREG | 0644, 0644, 0644},
      {S_IFDIR | 0755, kModeDir | 0755, 0755},
      {S_IFLNK | 0777, kModeSymlink | 0777, 0777},
      {S_IFBLK | 0660, kModeDevice | 0660, 0660},
      {S_IFCHR | 0620, kModeDevice | kModeCharDevice | 0620, 0620},
      {S_IFIFO | 0600, kModeNamedPipe | 0600, 0600},
      {S_IFSOCK | 0755, kModeSocket | 0755, 0755},
      {S_IFREG | S_ISUID | 0755, kModeSetuid | 0755, S_ISUID | 0755},
      {S_IFDIR | S_ISGID | 0750, kModeDir | kModeSetgid | 0750, S_ISGID | 0750},
      {S_IFDIR | S_ISVTX | 0777, kModeDir | kModeSticky | 0777, S_ISVTX | 0777},
      {S_IFREG | 07777, kModeSetuid | kModeSetgid | kModeSticky | 0777, 07777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st);
    EXPECT_EQ(modeFromStat(c.st), c.word);
    EXPECT_EQ(modeToUnix(c.word), c.applied);
  }
}

// modeToUnix reads the special bits from the kMode flags only. The octal digit in 04755 is masked
// off by kModePerm, leaving 0755.
TEST(FileMode, ToUnixDropsNumericSpecialDigitsAndTypeBits) {
  EXPECT_EQ(modeToUnix(04755), 0755u);
  EXPECT_EQ(modeToUnix(07000), 0u);
  EXPECT_EQ(modeToUnix(kModeDir | kModeSymlink | 0700), 0700u);
  // With all bits set, the nine permission bits and the three special flags survive, which
  // together make 07777.
  EXPECT_EQ(modeToUnix(0xFFFFFFFFu), 07777u);
}

TEST(FileMode, Parse) {
  // 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(parseMode("0o644").value(), 420u);
  // Five spellings of one value, 416: a bare leading zero means octal, and a number without a
  // prefix is decimal, so "416" is not read as octal digits.
  for (auto s : {"0640", "0o0640", "0x1a0", "416", "0b1_1010_0000"}) {
    SCOPED_TRACE(s);
    auto got = parseMode(s);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, 0640u);
  }
  // The largest 32-bit value is accepted and the next one is a range error, not a silent wrap to
  // 0.
  EXPECT_EQ(parseMode("4294967295").value(), 0xFFFFFFFFu);
  EXPECT_EQ(parseMode("4294967296").error().text(),
            R"(strconv.ParseUint: parsing "4294967296": value out of range)");
  EXPECT_EQ(parseMode("rw-r--r--").error().text(), R"(strconv.ParseUint: parsing "rw-r--r--": invalid syntax)");
  EXPECT_EQ(parseMode("0o").error().text(), R"(strconv.ParseUint: parsing "0o": invalid syntax)");
}

}  // namespace
}  // namespace crate_warden::text
