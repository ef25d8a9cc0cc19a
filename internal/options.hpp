// SPDX-License-Identifier: MIT
// The option records and their tables: the whole command-line vocabulary of the program.
// Each record is declared once as a plain struct holding the initial values (false, zero,
// empty, absent) and once as a table that drives the parser, the environment fallback, the
// defaults, the help text, the dumps and the validator. Adding an option means adding the
// field and one row to its table.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"
#include "internal/field.hpp"
#include "lib/logging/logger.hpp"
#include "run/context.hpp"
#include "run/outcome.hpp"

namespace crate_warden::internal {

// Each record ends with `given`: the texts the parser converted into its options, which go with
// the record to the validator (field.hpp).
struct Common {
  bool Version = false;
  bool DetailVersion = false;
  bool DoDebug = false;
  std::string ChrootRoot;
  bool Perfdata = false;
  std::optional<std::string> MetricsFile = {};
  std::optional<Duration> Timeout;
  GivenTexts given = {};
};

struct CheckFileAge {
  Duration MaxAge{};
  std::string FilePtrn;
  uint64_t Workers = 0;
  bool PerAccount = false;
  std::string UsrPtrn = {};
  bool WalkAll = false;
  std::string MinSize = {};
  std::optional<Duration> MaxFuture;
  GivenTexts given = {};
};

struct CheckFileHandlers {
  std::optional<std::string> User;
  uint64_t WarnCnt = 0;
  std::optional<uint64_t> CritCnt;
  double WarnPcnt = 0;
  std::optional<double> CritPcnt;
  uint64_t Workers = 0;
  GivenTexts given = {};
};

struct CheckMinUsage {
  double Percent = 0;
  GivenTexts given = {};
};

struct CheckMount {
  std::string Mount;
  bool EnforceCeph = false;
  std::optional<std::string> CephType;
  std::optional<std::string> Fpath;
  GivenTexts given = {};
};

struct CheckUptime {
  Duration MaxUptimeCrit{};
  std::optional<Duration> MaxUptimeWarn;
  GivenTexts given = {};
};

struct Cksum {
  std::string CfgPath;
  GivenTexts given = {};
};

struct Cull {
  Duration MaxAge{};
  std::string FilePtrn;
  uint64_t Workers = 0;
  bool DryRun = false;
  bool Check = false;
  std::optional<std::string> SumReportDir;
  std::string SumReportUsr;
  std::string SumReportGrp;
  FileMode SumReportDmode = 0;
  FileMode SumReportFmode = 0;
  uint64_t KeepNewest = 0;
  GivenTexts given = {};
};

struct Perms {
  std::string UsrPtrn;
  std::string FilePtrn;
  std::optional<std::string> SharedGrp;
  FileMode Fmode = 0;
  FileMode Dmode = 0;
  bool HardenLocked = false;
  uint64_t Workers = 0;
  bool Check = false;
  bool DryRun = false;
  std::string ReportFile;
  std::optional<Duration> ImmutAge;
  std::optional<Duration> ImmutAgeDir;
  std::optional<Duration> AppendAgeDir;
  std::optional<Duration> MinAge;
  GivenTexts given = {};
};

struct Summary {
  bool Quiet = false;
  FileMode Fmode = 0;
  std::optional<std::string> Fpath;
  std::string Grp;
  bool Rstats = false;
  bool PerAccount = false;
  std::string UsrPtrn = {};
  GivenTexts given = {};
};

/// Everything the command line fills: the root options (embedded, as they have no field name
/// of their own) and one group per subcommand, all filled on every run.
struct Args : Common {
  // The types are qualified because some members, such as Cksum and Perms, bear the name of their
  // own type, and a plain name may not change its meaning within a class.
  internal::CheckFileAge CheckAge;
  internal::CheckFileHandlers CheckFH;
  internal::CheckMinUsage CheckMinUse;
  internal::CheckMount CheckMnt;
  internal::CheckUptime CheckUptime;
  internal::Cksum Cksum;
  // The member name differs from the type name Cull. Dumps show both, as "CullOld:
  // (internal.Cull)".
  internal::Cull CullOld;
  internal::Perms Perms;
  internal::Summary Summary;
};

/// The table of record R: its type name and its rows in declaration order.
template <class R>
struct Table;

// Not the same as a default of "": an empty text would be converted like any other, and for a flag
// it reads as true.
inline constexpr std::optional<std::string_view> kNoDefault = std::nullopt;
// Shared by three tables. It accepts names that end in .7z or .bak, so "db.sql.7z" matches and
// "db.7z.tmp" does not. The raw string keeps the backslash free of escaping.
inline constexpr std::string_view kFilePattern = R"(^.*\.(7z|bak)$)";
// The rule of every mode option: permission bits only. A mode written without its leading 0
// ("660") is decimal, 0o1224, and would set --w--w-r-- on customers' backups.
inline constexpr std::string_view kModeRule = "fsmode=strict.perm";
inline constexpr std::string_view kWorkersHelp =
    "The number of workers to dispatch. Don't make this too high or you'll overload CPU.";

// Row: field, short, long, environment variable, default, rules, help[, choices[, required]],
// then .naming(...) for a text value that names a user, a group, a directory or a file.
#define CW_OPT(R, f, ...)                 \
  Option<R> {                             \
    &R::f, OptionInfo { #f, __VA_ARGS__ } \
  }

// Args derives from Common but has no table of its own, so callers cast to Common to reach these
// rows.
template <>
struct Table<Common> {
  static constexpr std::string_view typeName = "Common";
  // Built once and never changed, so the address of a row's info is stable. rememberGivenText uses
  // it as a key, which keeps options of the same name in different tables apart.
  static inline const std::vector<Option<Common>> rows = {
      CW_OPT(Common, Version, 'v', "version", "", kNoDefault, "", "Print the version and exit."),
      CW_OPT(Common, DetailVersion, 'V', "detail", "", kNoDefault, "",
             "Print detailed version info and exit."),
      CW_OPT(Common, DoDebug, 'd', "debug", "CRTWDN_DEBUG", kNoDefault, "",
             "If specified, enable debug logging. This may log potentially sensitive information, so be "
             "careful."),
      CW_OPT(Common, ChrootRoot, 'c', "chroot", "CRTWDN_CHROOT", "/data/brindlecove/chroot/", "dirpath",
             "The path to use for the (ch)root.")
          .naming(Names::kDirectory),
      CW_OPT(Common, Perfdata, 0, "perfdata", "CRTWDN_PERFDATA", kNoDefault, "",
             "If specified, check results carry performance data (after a '|', for graphs)."),
      CW_OPT(Common, MetricsFile, 0, "metrics-file", "CRTWDN_METRICS_FILE", kNoDefault, "",
             "If specified, write the run's figures in the Prometheus text format to this file (replaced "
             "atomically, also when the run fails), e.g. for node_exporter's textfile collector.")
          .naming(Names::kFile),
      CW_OPT(Common, Timeout, 0, "timeout", "CRTWDN_TIMEOUT", kNoDefault, "omitempty,gt=0",
             "If specified, the run ends itself after this long, however slow or hung the storage is: a "
             "check returns UNKNOWN (check-mount: CRIT), any other operation stops with UNKNOWN and logs "
             "how far it got; flags it lifted are put back first, and the caller has the answer within a "
             "second of the deadline even while the storage holds the run. Keep it below the caller's own "
             "timeout. Every duration (this one, -a/--age and the others) takes the units ns, us, ms, s, m, "
             "h, d (24h) and w (7d), e.g. 50s, 1h30m, 30d or 1d12h."),
  };
};

template <>
struct Table<CheckFileAge> {
  static constexpr std::string_view typeName = "CheckFileAge";
  static inline const std::vector<Option<CheckFileAge>> rows = {
      CW_OPT(CheckFileAge, MaxAge, 'a', "age", "CRTWDN_CHK_MAXAGE", kNoDefault, "gt=0",
             "The minimum age (mtime; not atime, ctime, or birth/creation/btime) to target; a CRIT status "
             "will return if there are no files more recent than this age."),
      CW_OPT(CheckFileAge, FilePtrn, 'p', "pattern", "CRTWDN_CHK_MAXAGE_PTRN", kFilePattern, "",
             "Match file base names (NOT paths) against this regex. ('.*' can be used to match all files.)"),
      CW_OPT(CheckFileAge, Workers, 'w', "workers", "CRTWDN_CHK_WORKERS", "4096", "", kWorkersHelp),
      CW_OPT(CheckFileAge, PerAccount, 0, "per-account", "CRTWDN_CHK_MAXAGE_PERACCT", kNoDefault, "",
             "If specified, every customer account (as permissions finds them; locked accounts are skipped) "
             "must have a matching file newer than -a/--age below its home directories; a CRIT status "
             "names the accounts that do not."),
      CW_OPT(CheckFileAge, UsrPtrn, 0, "usr-ptrn", "CRTWDN_CHK_MAXAGE_UPTRN", "(?i)_sqlbackup$", "",
             "With --per-account, the regex pattern to use for filtering usernames."),
      CW_OPT(CheckFileAge, WalkAll, 0, "walk-all", "CRTWDN_CHK_MAXAGE_WALKALL", kNoDefault, "",
             "If specified, list every directory. Otherwise, on CephFS, a directory whose recursive change "
             "time (ceph.dir.rctime) is older than -a/--age is not listed; that time trails a write to an "
             "existing file by seconds."),
      CW_OPT(CheckFileAge, MinSize, 0, "min-size", "CRTWDN_CHK_MAXAGE_MINSIZE", "0", "bytesize",
             "A matching file smaller than this many bytes (a number, optionally with the suffix K, M, G or T, "
             "powers of 1024) is not a backup: it is not counted as recent and cannot be the newest. The "
             "result line says how many recent files were set aside.")
          .valueNamed("size"),
      CW_OPT(CheckFileAge, MaxFuture, 0, "max-future", "CRTWDN_CHK_MAXAGE_MAXFUTURE", kNoDefault, "omitempty,gt=0",
             "If specified, a matching file modified more than this long after now (a wrong clock, or a "
             "touch -d) is not counted as recent and cannot be the newest. The result line says how many "
             "recent files were set aside."),
  };
};

template <>
struct Table<CheckFileHandlers> {
  static constexpr std::string_view typeName = "CheckFileHandlers";
  // The rules differ on purpose in their bound: the soft limit must exceed 1 and so starts at 2,
  // while the hard limit may be 1.
  static inline const std::vector<Option<CheckFileHandlers>> rows = {
      CW_OPT(CheckFileHandlers, User, 'u', "user", "CRTWDN_CHK_FH_USR", kNoDefault, "",
             "If specified, the user to check the open file limits for. (The default is all users.) You "
             "likely want to limit it to a user.")
          .naming(Names::kUser),
      CW_OPT(CheckFileHandlers, WarnCnt, 'l', "limit", "CRTWDN_CHK_FH_CNT_SOFT", "1024", "gt=1",
             "The soft limit for open files for -u/--user (will trigger a WARN)."),
      CW_OPT(CheckFileHandlers, CritCnt, 'L', "hard-limit", "CRTWDN_CHK_FH_CNT_HARD", kNoDefault, "gt=0",
             "The hard limit for open files for -u/--user (will trigger a CRIT). If not specified, defaults "
             "to -l/--limit."),
      CW_OPT(CheckFileHandlers, WarnPcnt, 'p', "percent", "CRTWDN_CHK_FH_PCNT_WARN", "30", "gt=0.0",
             "Percent limit threshold for -l/--limit (will trigger a WARN)."),
      CW_OPT(CheckFileHandlers, CritPcnt, 'P', "hard-percent", "CRTWDN_CHK_FH_PCNT_CRIT", kNoDefault,
             "gt=0.0",
             "Percent limit threshold for -L/--hard-limit (will trigger a CRIT). If not specified, defaults "
             "to -p/--percent."),
      CW_OPT(CheckFileHandlers, Workers, 'w', "workers", "CRTWDN_CHK_FH_WORKERS", "4096", "", kWorkersHelp),
  };
};

template <>
struct Table<CheckMinUsage> {
  static constexpr std::string_view typeName = "CheckMinUsage";
  // The default is text like any other and goes through parseFloat, which turns "80.0" into the
  // number 80.
  static inline const std::vector<Option<CheckMinUsage>> rows = {
      CW_OPT(CheckMinUsage, Percent, 'u', "used", "CRTWDN_CHK_MINU_PCNT", "80.0", "gt=0",
             "The minimum used percentage. Anything below will trigger a CRIT."),
  };
};

template <>
struct Table<CheckMount> {
  static constexpr std::string_view typeName = "CheckMount";
  // The Ceph types appear twice, in the oneof rule and in the choice list, whose order is the one
  // shown in the help. A new type has to be added to both.
  static inline const std::vector<Option<CheckMount>> rows = {
      CW_OPT(CheckMount, Mount, 'm', "mount", "CRTWDN_CHK_MNT_ROOT", "/data/brindlecove/", "dirpath",
             "The path for the mount to check. It should be a mount path *exactly*, no sub paths. (Will "
             "trigger a CRIT.)")
          .naming(Names::kDirectory),
      CW_OPT(CheckMount, EnforceCeph, 'x', "ceph", "CRTWDN_CHK_MNT_MUSTCEPH", kNoDefault, "",
             "If specified, -m/--mount *must* be of a Ceph mount type. (Will trigger a WARN.)"),
      CW_OPT(CheckMount, CephType, 't', "ceph-type", "CRTWDN_CHK_MNT_CEPH", kNoDefault,
             "omitempty,oneof=cephfs rbd s3",
             "If specified and -x/--ceph is specified, the Ceph mount specified by -m/--mount *must* be of "
             "this type. (If -x/--ceph is specified but this option is not, any Ceph mount is valid.) (Will "
             "trigger a WARN.)",
             {"rbd", "cephfs", "s3"}),
      CW_OPT(CheckMount, Fpath, 'f', "checkfile", "CRTWDN_CHK_MNT_CKFILE", ".lastchk_testfile",
             "omitnil,filepath",
             "The (relative to -m/--mount) path to the check file. If not specified, no write-check will be "
             "performed. (Will trigger a CRIT.)")
          .naming(Names::kFile),
  };
};

template <>
struct Table<CheckUptime> {
  static constexpr std::string_view typeName = "CheckUptime";
  // The rule ltfield refers to the other option by its field name, which the macro takes from the
  // member. Renaming MaxUptimeCrit means changing this text too, and the compiler will not notice
  // if it is forgotten.
  static inline const std::vector<Option<CheckUptime>> rows = {
      CW_OPT(CheckUptime, MaxUptimeCrit, 't', "crit", "CRTWDN_CHK_UPTIME_MAX_CRIT", kNoDefault, "gt=0",
             "The maximum uptime; any longer will trigger a CRIT."),
      CW_OPT(CheckUptime, MaxUptimeWarn, 'w', "warn", "CRTWDN_CHK_UPTIME_MAX_WARN", kNoDefault,
             "omitempty,gt=0,ltfield=MaxUptimeCrit",
             "When uptime reaches this (but before -t/--crit), a WARN will be sent. (Default if not "
             "specified is <-t/--crit> - 15 minutes.)"),
  };
};

template <>
struct Table<Cksum> {
  static constexpr std::string_view typeName = "Cksum";
  // The empty braces stand for "no choices". They are needed because the required flag comes after
  // the choices in OptionInfo.
  static inline const std::vector<Option<Cksum>> rows = {
      CW_OPT(Cksum, CfgPath, 'c', "config", "CRTWDN_CKSUM_CFG", "/etc/crate_warden_cksum.toml",
             "required,file", "Path to the configuration file. May be JSON, TOML, XML, or YAML.", {}, true)
          .naming(Names::kFile),
  };
};

template <>
struct Table<Cull> {
  static constexpr std::string_view typeName = "Cull";
  static inline const std::vector<Option<Cull>> rows = {
      CW_OPT(Cull, MaxAge, 'a', "age", "CRTWDN_CULL_AGE", kNoDefault, "gt=0",
             "The maximum age (mtime; not atime, ctime, or birth/creation/btime) to target; any files older "
             "are eligible for culling."),
      CW_OPT(Cull, FilePtrn, 'p', "pattern", "CRTWDN_CULL_PTRN", kFilePattern, "",
             "Match file base names (NOT paths) against this regex; if a filename does not match, it will "
             "not be culled. ('.*' can be used to explicitly match all filenames.)"),
      CW_OPT(Cull, Workers, 'w', "workers", "CRTWDN_CULL_WORKERS", "4096", "", kWorkersHelp),
      CW_OPT(
          Cull, DryRun, 'n', "dry-run", "CRTWDN_CULL_RO", kNoDefault, "",
          "If specified, make no changes to/removal of matched files. A report summary will still be "
          "generated if -r/--report-dir is specified; this is particularly useful if it is desired to only "
          "view what files *would be* removed. Implicitly enabled if -K/--check is specified."),
      CW_OPT(
          Cull, Check, 'k', "check", "CRTWDN_CULL_CKONLY", kNoDefault, "",
          "If specified, the output and exit code will conform to Icinga2/IcingAgent format. A WARN status "
          "will be reported if any files match. *Implies -n/--dry-run.*"),
      CW_OPT(Cull, SumReportDir, 'r', "report-dir", "CRTWDN_CULL_SUMRPRT", kNoDefault, "omitempty,dirpath",
             "If specified, write a summary (in JSON) of the files deleted in this run. The file will be "
             "named 'cullsummary[chk]_<time>.json' (where <time> is the time of the run in UNIX epoc). "
             "('chk' will be present in the filename if -K/--check is true.)")
          .naming(Names::kDirectory),
      CW_OPT(Cull, SumReportUsr, 'u', "user", "CRTWDN_CULL_SUMRPRT_U", "root", "",
             "The user that should own the summary report directory and report files.")
          .naming(Names::kUser),
      CW_OPT(Cull, SumReportGrp, 'g', "group", "CRTWDN_CULL_SUMRPRT_G", "root", "",
             "The group that should own the summary report directory and report files.")
          .naming(Names::kGroup),
      CW_OPT(Cull, SumReportDmode, 'm', "dmode", "CRTWDN_CULL_SUMRPRT_DM", "0o0750", kModeRule,
             "The mode to set for the summary report directory."),
      CW_OPT(Cull, SumReportFmode, 'M', "fmode", "CRTWDN_CULL_SUMRPRT_FM", "0o0650", kModeRule,
             "The mode to set for the summary report files."),
      CW_OPT(Cull, KeepNewest, 0, "keep-newest", "CRTWDN_CULL_KEEP_NEWEST", "0", "",
             "If not 0, a file older than -a/--age is culled only when at least this many matching files of "
             "its own directory are newer than it (by mtime; of two files with the same mtime the greater "
             "name counts as newer), so that no series of backups (a directory of them) is left with fewer "
             "than this many; 3 is recommended. Dry runs, -k/--check and the report count only what a run "
             "would really remove.")
          .recommending("3"),
  };
};

template <>
struct Table<Perms> {
  static constexpr std::string_view typeName = "Perms";
  // Both modes go through kModeRule, and their defaults are written with the 0o prefix, so they
  // read as octal: "0o0660" is rw-rw----.
  static inline const std::vector<Option<Perms>> rows = {
      CW_OPT(Perms, UsrPtrn, 'p', "usr-ptrn", "CRTWDN_PRMCK_UPTRN", "(?i)_sqlbackup$", "",
             "The regex pattern to use for filtering usernames. Currently only local accounts are supported. "
             "('.*' can be used to explicitly match all usernames.)"),
      CW_OPT(Perms, FilePtrn, 'P', "file-ptrn", "CRTWDN_PRMCK_FPTRN", kFilePattern, "",
             "Match file base names (NOT paths) against this regex. ('.*' can be used to match all "
             "filenames.)"),
      CW_OPT(Perms, SharedGrp, 'g', "group", "CRTWDN_PRMCK_SHAREDGRP", kNoDefault, "",
             "The group name that all files/dirs should be owned by, if specified (otherwise the user's "
             "primary group).")
          .naming(Names::kGroup),
      CW_OPT(Perms, Fmode, 'f', "fmode", "CRTWDN_PRMCK_FMODE", "0o0660", kModeRule, "Mode for files."),
      CW_OPT(Perms, Dmode, 'F', "dmode", "CRTWDN_PRMCK_DMODE", "0o0770", kModeRule, "Mode for directories."),
      CW_OPT(Perms, HardenLocked, 'H', "harden", "CRTWDN_PRMCK_HARDEN", kNoDefault, "",
             "If specified, any *locked* users (per shadow(5)) found that match -p/--pattern will have their "
             "home directory and chroot home owned root:root (or root:<-g/--group>) and the respective root "
             "path set to mode 0o000 (or 0o0070)."),
      CW_OPT(Perms, Workers, 'w', "workers", "CRTWDN_PRMCK_WORKERS", "4096", "", kWorkersHelp),
      CW_OPT(
          Perms, Check, 'k', "check", "CRTWDN_PRMCK_CKONLY", kNoDefault, "",
          "If specified, the output and exit code will conform to Icinga2/IcingAgent format. A WARN status "
          "will be reported if any files do not match the defined permissions. *Implies -n/--dry-run.*"),
      CW_OPT(Perms, DryRun, 'n', "dry-run", "CRTWDN_PRMCK_RO", kNoDefault, "",
             "If specified, only report mismatches; do not attempt to fix anything."),
      CW_OPT(Perms, ReportFile, 'r', "report", "CRTWDN_PRMCK_RPRT", "/root/mismatched.report", "filepath",
             "The path to use for the generated report file.")
          .naming(Names::kFile),
      CW_OPT(Perms, ImmutAge, 'a', "immut-age", "CRTWDN_PRMCK_IMMUT", kNoDefault, "omitempty,gt=0",
             "If specified, files older than this amount of time (mtime; not atime, ctime, or "
             "birth/creation/btime) will be made immutable."),
      CW_OPT(Perms, ImmutAgeDir, 'i', "immut-age-dir", "CRTWDN_PRMCK_IMMUT_DIR", kNoDefault, "omitempty,gt=0",
             "If specified, directories older than this amount of time (mtime; not atime, ctime, or "
             "birth/creation/btime) will be made immutable."),
      CW_OPT(Perms, AppendAgeDir, 'I', "append-age-dir", "CRTWDN_PRMCK_APND_DIR", kNoDefault,
             "omitempty,gt=0",
             "If specified, directories older than this amount of time (mtime; not atime, ctime, or "
             "birth/creation/btime) will be made append-only. It is *not* recommended to set this AND "
             "-i/--immut-age-dir; choose neither or only one."),
      CW_OPT(Perms, MinAge, 'A', "min-age", "CRTWDN_PRMCK_MINAGE", kNoDefault, "omitempty,gt=0",
             "The minimum age (mtime; not atime, ctime, or birth/creation/btime) to target, if specified; "
             "only check dirs/files at least this old."),
  };
};

template <>
struct Table<Summary> {
  static constexpr std::string_view typeName = "Summary";
  static inline const std::vector<Option<Summary>> rows = {
      CW_OPT(Summary, Quiet, 'q', "quiet", "CRTWDN_SUM_QUIET", kNoDefault, "",
             "If specified, do not print anything to STDOUT; only write the summary file."),
      CW_OPT(Summary, Fmode, 'm', "mode", "CRTWDN_SUM_MODE", "0o0640", kModeRule, "Mode for summary file."),
      CW_OPT(Summary, Fpath, 'p', "filepath", "CRTWDN_SUM_FILE", kNoDefault, "filepath",
             "The path to the summary report file. The default if not specified is "
             "<-c/--chroot>/../stats.txt")
          .naming(Names::kFile),
      CW_OPT(Summary, Grp, 'g', "group", "CRTWDN_SUM_SHAREDGRP", "root", "",
             "The group name that the summary file should be owned by.")
          .naming(Names::kGroup),
      CW_OPT(Summary, Rstats, 0, "rstats", "CRTWDN_SUM_RSTATS", kNoDefault, "",
             "If specified, take the directory, file and byte counts from the recursive statistics that "
             "CephFS keeps for -c/--chroot (ceph.dir.rsubdirs, ceph.dir.rfiles, ceph.dir.rbytes) instead of "
             "walking the tree: milliseconds, whatever its size. Every object that is not a directory "
             "counts as a file (links too), and the counts trail writes by a few seconds. On any other "
             "filesystem the run ends UNKNOWN."),
      CW_OPT(Summary, PerAccount, 0, "per-account", "CRTWDN_SUM_PERACCOUNT", kNoDefault, "",
             "If specified, the report is followed by a table of the customer accounts (as permissions finds "
             "them; locked accounts are skipped), largest first: the files and bytes below each account's "
             "homes in the tree (counted once, as the report counts them; one walk for all of them) and its "
             "newest file's modification time and age. With --rstats each row comes from the recursive "
             "statistics of the account's homes instead (ceph.dir.rfiles, ceph.dir.rbytes), and the newest "
             "column shows their recursive change time (ceph.dir.rctime)."),
      CW_OPT(Summary, UsrPtrn, 0, "usr-ptrn", "CRTWDN_SUM_UPTRN", "(?i)_sqlbackup$", "",
             "With --per-account, the regex pattern to use for filtering usernames."),
  };
};

#undef CW_OPT

/// Record rec seen through its table.
template <class R>
Group fieldsOf(R& rec) {
  // Chosen for a mutable record. The pointers allow writing, which is what setFromText needs.
  return bindGroup(Table<R>::typeName, Table<R>::rows, rec);
}
template <class R>
ConstGroup fieldsOf(const R& rec) {
  // Chosen for a const record and used for help and dumps. A temporary also binds here, but then
  // the pointers are valid only until the end of the full expression.
  return bindGroup(Table<R>::typeName, Table<R>::rows, rec);
}

/// Runs one subcommand with the parsed arguments: validates its group where its steps say and
/// does its work, returning what the run answers. An error is the run's UNKNOWN answer. The
/// entry routine ends the run with what it returns (run::Return).
using OperationFunc = std::function<Result<run::Outcome>(Args& args, run::Context& ctx)>;

/// What a run answers when its deadline (--timeout) ends it: the status of its result line, and
/// its message made from what the run was doing then (the phase, as the run last set it).
struct TimeoutAnswer {
  int status;
  std::function<std::string(const std::string& phase)> message;
};
/// Builds a run's TimeoutAnswer when the deadline is armed, from the arguments and the time
/// allowed as text ("1.5s"). What it needs of the arguments it copies.
using TimeoutFunc = TimeoutAnswer (*)(const Args& args, const std::string& within);

/// The lease a run takes on its tree before it touches it (run/lease.hpp).
struct LeaseRequest {
  std::string lockJob;  // the lock's job ("" for the subcommand's name): runs that must not overlap share one
  std::string tree;     // the path of the tree, as the options give it
  bool wait = false;    // wait for the holder (operations), or answer at once (checks)
  int busyStatus = 3;   // the status of that answer
  std::string busyLead;  // what the answer says first, when the job's subject is the storage
};
/// The lease of a run with these arguments; nullopt for a run that takes none.
using LeaseFunc = std::optional<LeaseRequest> (*)(const Args& args);

/// One subcommand: its names, help description, the group of Args it fills, the operation
/// that runs it, the answer of a run that its deadline ends and the lease it takes.
struct Subcommand {
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::string_view description;
  std::string_view argsField;  // the field of Args holding its group ("CullOld")
  Group (*group)(Args&);
  ConstGroup (*constGroup)(const Args&);
  OperationFunc run;
  TimeoutFunc timeout;
  LeaseFunc lease = nullptr;
};

/// A table of subcommands, in the order of their groups in Args. The program's own table is
/// the entry's (cmd/crate_warden/commands.hpp); the parser, the help text and the dumps are
/// handed it.
using Subcommands = std::span<const Subcommand>;

/// The subcommand of table whose primary name or alias is word; nullptr when none.
const Subcommand* findIn(Subcommands table, std::string_view word);

}  // namespace crate_warden::internal
