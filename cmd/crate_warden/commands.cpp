// SPDX-License-Identifier: MIT
#include "cmd/crate_warden/commands.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "internal/dump.hpp"
#include "internal/validate.hpp"
#include "lib/logging/status_line.hpp"
#include "ops/cull/cull.hpp"
#include "ops/permissions/permissions.hpp"
#include "ops/summary/summary.hpp"
#include "run/deadline.hpp"
#include "run/funcs.hpp"
#include "run/outcome.hpp"

namespace crate_warden::cli {
namespace {

using internal::Args;
using internal::Subcommand;

// The name of the data member Member (`&Args::CullOld` gives "CullOld"), read off the
// compiler's spelling of this function's template argument, so that a group's name in the
// dumps cannot drift from the member it names.
template <auto Member>
consteval std::string_view memberName() {
  // A GCC and Clang extension that spells out the template argument, as in "Member =
  // &crate_warden::internal::Args::CullOld".
  std::string_view f = __PRETTY_FUNCTION__;
  // The search starts at "Member = ", so earlier brackets do not count. The argument ends at "]",
  // or at ";" when the compiler lists something more behind it.
  std::size_t end = f.find_first_of(";]", f.find("Member = "));
  std::string_view qualified = f.substr(0, end);
  // What follows the last "::" before that end is the bare member name; the 2 skips the colons
  // themselves.
  return qualified.substr(qualified.rfind("::") + 2);
}
// Stops the build if a compiler spells the argument in another way, before a wrong group name can
// reach the dumps.
static_assert(memberName<&Args::CullOld>() == "CullOld");

// A run that its deadline ends says what it was doing, UNKNOWN: it could not finish.
internal::TimeoutAnswer timedOutWhile(const Args&, const std::string& within) {
  return {run::StatUnknown, [within](const std::string& phase) {
            return run::timedOutMessage(within, run::resultText(phase));
          }};
}

// check-mount's subject is the mount: one that stops answering is the failure it looks for.
internal::TimeoutAnswer mountSilent(const Args& a, const std::string& within) {
  std::string text =
      fmt::format("The mount path '{}' did not answer within {}.", run::resultText(a.CheckMnt.Mount), within);
  return {run::StatCrit, [text](const std::string&) { return text; }};
}

// The leases (run/lease.hpp). A check or report whose previous run on the tree still holds
// its lease answers at once; cull and permissions lift and put back the same flags, so they
// share one lock on a tree and the later one waits.
std::optional<internal::LeaseRequest> readsTree(const Args& a) {
  return internal::LeaseRequest{.tree = a.ChrootRoot};
}
std::optional<internal::LeaseRequest> changesTree(const Args& a) {
  return internal::LeaseRequest{.lockJob = "cull-permissions", .tree = a.ChrootRoot, .wait = true};
}
std::optional<internal::LeaseRequest> readsMount(const Args& a) {
  return internal::LeaseRequest{
      .tree = a.CheckMnt.Mount,
      .busyStatus = run::StatCrit,
      .busyLead = fmt::format("The mount path '{}' did not answer: ", run::resultText(a.CheckMnt.Mount)),
  };
}

// A subcommand's work in the order its run takes it: `before` does what the validation of its
// group must see done first (its first log line, defaults filled in, canonical paths) and hands
// `work` what it found (a Result<T>, T passed on unless void); in between, the row validates
// the group, and an invalid one is logged under `invalid` ("checks.Uptime: Received error
// validating arguments") and is the run's error.
template <class Before, class Work>
struct Steps {
  Before before;
  std::string_view invalid;
  Work work;
};
template <class Before, class Work>
Steps(Before, std::string_view, Work) -> Steps<Before, Work>;

template <class T>
struct IsSteps : std::false_type {};
template <class Before, class Work>
struct IsSteps<Steps<Before, Work>> : std::true_type {};

template <auto member, class Before, class Work>
internal::OperationFunc staged(Steps<Before, Work> steps) {
  return [steps](Args& a, run::Context& ctx) -> Result<run::Outcome> {
    auto found = steps.before(a, ctx);
    if (!found) return fail(found.error());
    if (auto v = internal::Validate(std::as_const(a.*member)); !v) {
      ctx.log.Err("{}: {}", steps.invalid, v.error().text());
      return fail(v.error());
    }
    if constexpr (std::is_void_v<typename decltype(found)::value_type>) {
      return steps.work(a, ctx);
    } else {
      return steps.work(a, *found, ctx);
    }
  };
}

template <class R, R Args::*member, class Op>
Subcommand sub(std::string_view name, std::vector<std::string_view> aliases, std::string_view description,
               Op operation, internal::TimeoutFunc timeout = timedOutWhile,
               internal::LeaseFunc lease = nullptr) {
  internal::OperationFunc run;
  if constexpr (IsSteps<Op>::value) {
    run = staged<member>(std::move(operation));
  } else {
    run = std::move(operation);
  }
  return Subcommand{
      name,
      std::move(aliases),
      description,
      memberName<member>(),
      [](Args& a) { return internal::fieldsOf(a.*member); },
      [](const Args& a) { return internal::fieldsOf(a.*member); },
      std::move(run),
      timeout,
      lease,
  };
}

// checksum only shows its group; the configuration file is neither checked nor read.
Result<run::Outcome> printChecksum(Args& args, run::Context&) {
  std::string out = internal::dumpRecord(internal::fieldsOf(std::as_const(args.Cksum))) + "\n";
  logging::beforeStandardWrite();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return run::Outcome::completed();
}

}  // namespace

internal::Subcommands subcommands() {
  using namespace internal;
  static const std::array table = {
      sub<CheckFileAge, &Args::CheckAge>(
          "check-file-age", {"cfa", "c-fa"},
          "Check to ensure there are files newer than this age and return an "
          "Icinga2/IcingAgent check result.",
          Steps{[](Args& a, run::Context& ctx) { return checks::startFileAge(a.ChrootRoot, a.CheckAge, ctx); },
                "check.FileAge: Receoved error validating args",
                [](Args& a, const std::string& path, run::Context& ctx) {
                  return checks::FileAge(path, a.CheckAge, ctx);
                }},
          timedOutWhile, readsTree),
      sub<CheckFileHandlers, &Args::CheckFH>(
          "check-filehandlers", {"check-file-handlers", "cfh", "c-fh", "c-f-h"},
          "Check open file handlers and return an Icinga2/IcingAgent check result.",
          Steps{[](Args& a, run::Context& ctx) { return checks::startFileHandlers(a.CheckFH, ctx); },
                "checks.FileHandlers: Received error validating args",
                [](Args& a, run::Context& ctx) { return checks::FileHandlers(a.CheckFH, ctx); }}),
      sub<CheckMinUsage, &Args::CheckMinUse>(
          "check-min-usage", {"cmu", "c-mu"},
          "Check minimum usage and return an Icinga2/IcingAgent check result.",
          Steps{[](Args& a, run::Context& ctx) { return checks::startMinUsage(a.ChrootRoot, ctx); },
                "checks.MinUsage: Received error validating arguments",
                [](Args& a, const std::string& path, run::Context& ctx) {
                  return checks::MinUsage(path, a.CheckMinUse, ctx);
                }},
          timedOutWhile, readsTree),
      sub<CheckMount, &Args::CheckMnt>(
          "check-mount", {"cm", "c-m"}, "Check a mount and return an Icinga2/IcingAgent check result.",
          Steps{[](Args& a, run::Context& ctx) { return checks::startMount(a.CheckMnt.Mount, a.CheckMnt, ctx); },
                "checks.Mount: Received error validating Mount Check arguments",
                [](Args& a, const checks::MountStart& m, run::Context& ctx) {
                  return checks::Mount(m, a.CheckMnt, ctx);
                }},
          mountSilent, readsMount),
      sub<CheckUptime, &Args::CheckUptime>(
          "check-uptime", {"cu", "c-u"},
          "Check maximum uptime and return an Icinga2/IcingAgent check result.",
          Steps{[](Args&, run::Context& ctx) { return checks::startUptime(ctx); },
                "checks.Uptime: Received error validating arguments",
                [](Args& a, run::Context& ctx) { return checks::Uptime(a.CheckUptime, ctx); }}),
      sub<Cksum, &Args::Cksum>("checksum", {"cksum", "hash"}, "Generate checksums for files.", printChecksum),
      sub<Cull, &Args::CullOld>(
          "cull", {"prune", "trim"}, "Cull/prune/trim old backups past a certaion age.",
          Steps{[](Args& a, run::Context& ctx) { return ops::cull::startCull(a.ChrootRoot, ctx); },
                "ops.Cull: Received error validating args",
                [](Args& a, const text::Time& now, run::Context& ctx) {
                  return ops::cull::Cull(a.ChrootRoot, a.CullOld, now, ctx);
                }},
          timedOutWhile, changesTree),
      sub<Perms, &Args::Perms>(
          "permissions", {"perms"},
          "Enforce/fix permissions (and optionally immutability), and optionally return "
          "an Icinga2/IcingAgent check result.",
          Steps{[](Args&, run::Context& ctx) { return ops::permissions::startPermissions(ctx); },
                "ops.Permissions: Received error validating arguments",
                [](Args& a, run::Context& ctx) {
                  return ops::permissions::Permissions(a.ChrootRoot, a.Perms, ctx);
                }},
          timedOutWhile, changesTree),
      sub<Summary, &Args::Summary>(
          "summary-report", {"summary", "sum", "report", "usage"},
          "Generate a storage usage/capacity/average sizes report.",
          Steps{[](Args& a, run::Context& ctx) { return ops::summary::startSummary(a.ChrootRoot, a.Summary, ctx); },
                "ops.Summary: Received error validating arguments",
                [](Args& a, const ops::summary::SummaryStart& start, run::Context& ctx) {
                  return ops::summary::Summary(start, a.Summary, ctx);
                }},
          timedOutWhile, readsTree),
  };
  return table;
}

// Searches the same table that subcommands() gives out, so a new row there can be found without a
// change here.
const internal::Subcommand* findSubcommand(std::string_view word) {
  return internal::findIn(subcommands(), word);
}

}  // namespace crate_warden::cli
