// SPDX-License-Identifier: MIT
// Build-time generator: writes the manual page's scdoc source, a shell completion or the
// environment file of the services.
//
//   docgen man|bash-completion|zsh-completion|fish-completion FRAME OUT | environment OUT JOB...
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dist/docgen/docgen.hpp"

namespace {

int usage() {
  std::cerr << "usage: docgen man|bash-completion|zsh-completion|fish-completion FRAME OUT | environment OUT "
               "JOB...\n";
  // Exit status 2 means a wrong command line; failures in reading, generating or writing give 1.
  return 2;
}

bool writeOut(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes what is still buffered, so a late write error, such as a full disk, sets the
  // stream state tested next.
  out.close();
  if (!out) {
    std::cerr << "docgen: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace crate_warden;
  std::string mode = argc > 1 ? argv[1] : "";
  const std::map<std::string, Result<std::string> (*)(std::string_view)> framed = {
      {"man", docgen::manPage},
      {"bash-completion", docgen::bashCompletion},
      {"zsh-completion", docgen::zshCompletion},
      {"fish-completion", docgen::fishCompletion},
  };
  // With the program name and mode counted, FRAME and OUT make argc 4; a known mode with another
  // count falls through to usage().
  if (auto it = framed.find(mode); it != framed.end() && argc == 4) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "docgen: cannot read " << argv[2] << "\n";
      return 1;
    }
    std::string frame{std::istreambuf_iterator<char>(in), {}};
    auto text = it->second(frame);
    if (!text) {
      std::cerr << "docgen: " << argv[2] << ": " << text.error().text() << "\n";
      return 1;
    }
    // OUT is opened, and so truncated, only once the text exists: a bad marker leaves an earlier
    // output file as it was.
    return writeOut(argv[3], *text) ? 0 : 1;
  }
  // Here OUT is argv[2] and the jobs start at argv[3], so argc >= 4 guarantees at least one job.
  if (mode == "environment" && argc >= 4) {
    auto text = docgen::environmentFile(std::vector<std::string>(argv + 3, argv + argc));
    if (!text) {
      std::cerr << "docgen: " << text.error().text() << "\n";
      return 1;
    }
    return writeOut(argv[2], *text) ? 0 : 1;
  }
  return usage();
}
