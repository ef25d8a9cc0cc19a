// SPDX-License-Identifier: MIT
// The command-line parser with the environment: random words (mostly the real subcommand and
// option names, with and without values) and random CRTWDN_ variables go through the parser
// entry of the program. Nothing is run.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/crate_warden/commands.hpp"
#include "fuzz/fuzz_check.hpp"
#include "internal/options.hpp"
#include "internal/parser.hpp"

using namespace crate_warden;
using namespace crate_warden::internal;

namespace {

// Feeds parseArgs with words and variables that mostly exist, so that many runs get past unknown
// names and reach the handling of values. The names come from the program's own option tables,
// collected once and then only read; the input picks indexes into them. Each input is parsed twice
// into separate Args, and the status, message and subcommand must fit together and be the same
// both times.
struct Vocabulary {
  std::vector<std::string> words;  // subcommand names, option forms, common values
  std::vector<std::string> env;    // every CRTWDN_ variable
};

void addGroup(Vocabulary& v, const Group& g) {
  for (const auto& f : g.fields) {
    const OptionInfo& o = *f.info;
    if (o.shortName != 0) v.words.push_back(std::string("-") + o.shortName);
    if (!o.longName.empty()) {
      v.words.push_back("--" + std::string(o.longName));
      // The form ending in "=" can get a value glued on later: "--age=" and "720h" give
      // "--age=720h".
      v.words.push_back("--" + std::string(o.longName) + "=");
    }
    if (!o.env.empty()) v.env.emplace_back(o.env);
    if (o.def) v.words.emplace_back(*o.def);
    for (auto c : o.choices) v.words.emplace_back(c);
  }
}

const Vocabulary& vocabulary() {
  static const Vocabulary v = [] {
    Vocabulary out;
    // The names and defaults are copied into strings, so args may go out of scope once the lists
    // are built.
    Args args;
    addGroup(out, fieldsOf(static_cast<Common&>(args)));
    for (const auto& s : cli::subcommands()) {
      out.words.emplace_back(s.name);
      for (auto a : s.aliases) out.words.emplace_back(a);
      addGroup(out, s.group(args));
    }
    for (const char* w : {"-h", "--help", "--", "-", "720h", "1h30m", "-5s", "0", "0o640", "0x1ff", "4096",
                          "80.5", "-1", "true", "false", "1e400", ""})
      out.words.emplace_back(w);
    return out;
  }();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Vocabulary& v = vocabulary();

  std::map<std::string, std::string, std::less<>> env;
  const int nEnv = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < nEnv; ++i) {
    // Needs at least one variable, since size() - 1 would wrap around on an empty list. A name
    // drawn twice keeps the later value.
    const std::string& name = v.env[in.ConsumeIntegralInRange<size_t>(0, v.env.size() - 1)];
    env[name] = in.ConsumeRandomLengthString(64);
  }
  ParserSettings settings;
  settings.width = in.ConsumeIntegralInRange(1, 300);
  // Holds env by reference, so env must outlive both parses.
  settings.env = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  std::vector<std::string> words;
  while (in.remaining_bytes() > 0 && words.size() < 32) {
    // Of the 256 values, 160 give a known word, 40 a known word with a random tail and 56 random
    // text. Reading this byte also guarantees that the loop ends.
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind < 160) {
      words.push_back(v.words[in.ConsumeIntegralInRange<size_t>(0, v.words.size() - 1)]);
    } else if (kind < 200) {
      // An option glued to a value: "--age=720h", "-a720h".
      std::string w = v.words[in.ConsumeIntegralInRange<size_t>(0, v.words.size() - 1)];
      words.push_back(w + in.ConsumeRandomLengthString(24));
    } else {
      words.push_back(in.ConsumeRandomLengthString(64));
    }
  }

  Args args;
  const ParseResult r = parseArgs(words, args, cli::subcommands(), settings);
  switch (r.status) {
    case ParseStatus::Ok:
      FUZZ_CHECK(r.command != nullptr && r.message.empty(), "Ok without a subcommand or with a message");
      break;
    case ParseStatus::NoCommand:
      FUZZ_CHECK(r.command == nullptr && !r.message.empty(), "NoCommand with a subcommand or no message");
      break;
    case ParseStatus::Help:
    case ParseStatus::RequiredMissing:
    case ParseStatus::Failed:
      FUZZ_CHECK(!r.message.empty(), "status %d without a message", static_cast<int>(r.status));
      FUZZ_CHECK(r.message.back() != '\n', "message ends with a line feed: %s", r.message.c_str());
      break;
  }

  // The same input gives the same answer: the parser keeps no state between runs.
  Args again;
  // Uses a fresh Args, so nothing set by the first parse can leak in. The command is compared as a
  // pointer: both calls to cli::subcommands() must give the same objects.
  const ParseResult r2 = parseArgs(words, again, cli::subcommands(), settings);
  FUZZ_CHECK(r2.status == r.status && r2.message == r.message && r2.command == r.command,
             "a second parse differs: %s / %s", r.message.c_str(), r2.message.c_str());
  return 0;
}
