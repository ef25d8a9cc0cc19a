// SPDX-License-Identifier: MIT
// Build information: the ten values the build stamps into the program, turned into the
// version texts printed by --version and --detail and logged at every start.
//
// Start-up use:
//   auto info = version::Version();          // from the values stamped by this build
//   if (!info) fatal stop with info.error().text();
//   version::Ver = std::move(*info);
//   --version: print version::Ver.Short() + "\n"; --detail: version::Ver.Detail() + "\n".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "errs/error.hpp"

namespace crate_warden::version {

/// The build-time values, all texts, exactly as the build stamped them.
struct BuildValues {
  std::string sourceControl = "";       // "git" unless the build sets another system
  std::string version = "";             // the release tag the build is based on ("v3.1.0")
  std::string commitHash = "";          // full commit hash
  std::string commitShort = "";         // short commit hash
  std::string numCommitsAfterTag = "";  // commits after the tag, in decimal
  std::string isDirty = "";             // "1" for a working copy with uncommitted changes
  std::string buildTime = "";           // decimal seconds since the Unix epoch
  std::string buildUser = "";           // the effective user that ran the build
  std::string buildSudoUser = "";       // the user that elevated to buildUser, or empty
  std::string buildHost = "";           // the build machine's name
};

/// The values stamped into this executable by the build (see cmake/version-stamp.cmake).
BuildValues currentBuildValues();

/// The zero point in time, 0001-01-01 00:00:00 UTC: the build time when none could be read.
inline constexpr std::chrono::sys_seconds kZeroTime{std::chrono::seconds{-62135596800}};

class BuildInfo;

/// Builds the record from the given values. Fails only when the short text is no semantic
/// version and the last numeric parse failed (the build time when it is given, else the
/// commit count); the error is that parse's error, for example
/// `strconv.ParseInt: parsing "x": invalid syntax`.
Result<BuildInfo> Version(const BuildValues& values);
/// Version(currentBuildValues()).
Result<BuildInfo> Version();

/// The build information of one build. Public fields follow the record's documented order.
class BuildInfo {
 public:
  std::string TagVersion;
  uint64_t PostTagCommits = 0;
  std::string CommitHash;
  std::string CommitId;
  std::string BuildUser;
  std::string RealBuildUser;
  std::chrono::sys_seconds BuildTime = kZeroTime;  // always shown in UTC
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Pre;    // the pre-release part added to the short text, if any
  std::string Build;  // the build part added to the short text, if any

  /// The short version text: "v3.1.0", "v3.1.0-abc1234+3", "v3.1.0+0.dirty", "git-<hash>".
  const std::string& Short() const { return short_; }
  /// The multi-line detailed text; it ends with the "Build Host: ..." line and its line feed.
  std::string Detail() const;
  /// The build-metadata lines that end the detailed text (build user(s), time, host).
  std::string Meta() const;

  /// True once Version built the record.
  bool isDefined() const { return isDefined_; }
  /// The ten build-time values under the keys "sourceControl", "tag", "hash", "shortHash",
  /// "postTagCommits", "dirty", "time", "user", "sudoUser" and "host".
  const std::map<std::string, std::string>& raw() const { return raw_; }

 private:
  friend Result<BuildInfo> Version(const BuildValues& values);

  bool isDefined_ = false;
  std::map<std::string, std::string> raw_;
  std::string short_;
};

/// The process-wide build information, written once by the entry routine at start-up and
/// only read afterwards.
extern BuildInfo Ver;

}  // namespace crate_warden::version
