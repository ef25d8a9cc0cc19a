// SPDX-License-Identifier: MIT
// Build-time generator: writes the manual page's scdoc source, the bash completion or the
// environment file of the services.
//
//   docgen man FRAME OUT | bash-completion OUT | environment OUT
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "dist/docgen/docgen.hpp"

namespace {

int usage() {
  std::cerr << "usage: docgen man FRAME OUT | bash-completion OUT | environment OUT\n";
  return 2;
}

bool writeOut(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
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
  if (mode == "man" && argc == 4) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "docgen: cannot read " << argv[2] << "\n";
      return 1;
    }
    std::string frame{std::istreambuf_iterator<char>(in), {}};
    auto page = docgen::manPage(frame);
    if (!page) {
      std::cerr << "docgen: " << argv[2] << ": " << page.error().text() << "\n";
      return 1;
    }
    return writeOut(argv[3], *page) ? 0 : 1;
  }
  if (mode == "bash-completion" && argc == 3) return writeOut(argv[2], docgen::bashCompletion()) ? 0 : 1;
  if (mode == "environment" && argc == 3) return writeOut(argv[2], docgen::environmentFile()) ? 0 : 1;
  return usage();
}
