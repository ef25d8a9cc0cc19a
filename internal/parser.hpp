// SPDX-License-Identifier: MIT
// The command-line parser: words, environment variables and defaults into Args.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/options.hpp"

namespace crate_warden::internal {

enum class ParseStatus {
  Ok,
  Help,             // -h/--help: message is the help text, for standard output
  NoCommand,        // no subcommand word
  RequiredMissing,  // an option marked required ended up without a value
  Failed,           // every other failure: the run ends with the fatal stop
};

struct ParseResult {
  ParseStatus status = ParseStatus::Ok;
  /// The parser's message without its final line feed; "" on success.
  std::string message;
  /// The chosen subcommand; nullptr when none was chosen.
  const Subcommand* command = nullptr;

  /// Help goes to standard output, every other message to standard error.
  bool forStdout() const { return status == ParseStatus::Help; }
};

/// Looks an environment variable up; nullopt when it is not set (set to "" is a value).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment.
EnvLookup processEnv();

struct ParserSettings {
  std::string programName = "crate_warden";  // base name, shown in help
  int width = 80;                            // help text width
  EnvLookup env = processEnv();
};

/// Parses words (the command line without the program name) into args, then fills every
/// option of every group that the words did not set from its environment variable or its
/// default. args must hold its initial values.
ParseResult parseArgs(const std::vector<std::string>& words, Args& args, Subcommands commands,
                      const ParserSettings& settings);

/// The message for a word that is no subcommand: a suggestion when one name is close.
std::string unknownCommandMessage(Subcommands commands, std::string_view word);

/// The message for a plain word after the subcommand word: no subcommand takes one.
std::string unexpectedArgumentMessage(std::string_view word);

/// The message for options marked required that got no value, given their display forms.
std::string missingRequiredMessage(std::vector<std::string> names);

/// The edit distance between a and b (insertions, deletions, substitutions).
std::size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace crate_warden::internal
