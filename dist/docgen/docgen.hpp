// SPDX-License-Identifier: MIT
// Texts generated at build time from the option tables and the subcommand table, so that the
// manual page, the bash completion and the environment file name exactly the options that
// --help shows.
#pragma once

#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace crate_warden::docgen {

/// The manual page's scdoc source: frame with each marker line replaced. A line "{{options}}"
/// becomes the root options; a line "{{command NAME}}" becomes the aliases, description and
/// options of subcommand NAME. Fails on an unknown marker or subcommand, and when a subcommand
/// has no marker, so the page cannot leave one out.
Result<std::string> manPage(std::string_view frame);

/// The bash completion script: subcommand words, options and the words of choice options.
std::string bashCompletion();

/// The commented environment file of the services: every CRTWDN_ variable of the root options
/// and of the groups of cull, permissions and summary-report, with its help and its default.
std::string environmentFile();

}  // namespace crate_warden::docgen
