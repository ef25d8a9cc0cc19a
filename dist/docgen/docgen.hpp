// SPDX-License-Identifier: MIT
// Texts generated at build time from the option tables and the subcommand table, so that the
// manual page, the shell completions and the environment file name exactly the options that
// --help shows.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"
#include "internal/field.hpp"

namespace crate_warden::docgen {

/// An option's help text as the manual page and the environment file give it: the sentences
/// that the operations do not follow corrected, and references to other options named as they
/// are in group g (or the root options). --help shows the texts as they stand.
std::string manHelp(std::string_view help, const internal::ConstGroup& g);

/// The manual page's scdoc source: frame with each marker line replaced. A line "{{options}}"
/// becomes the root options; a line "{{command NAME}}" becomes the aliases, description and
/// options of subcommand NAME. Fails on an unknown marker or subcommand, and when a subcommand
/// has no marker, so the page cannot leave one out.
Result<std::string> manPage(std::string_view frame);

/// Frame with each line "{{MARKER}}" replaced by fill(MARKER); fails where fill fails.
Result<std::string> fillFrame(std::string_view frame,
                              const std::function<Result<std::string>(std::string_view)>& fill);

/// The shell completions, each frame with its markers filled from the tables: subcommand names
/// (aliases accepted, not offered), options, and the values of options by what they name (user
/// and group names, directories, files, the words of choice options). Fails on an unknown marker.
Result<std::string> bashCompletion(std::string_view frame);
Result<std::string> zshCompletion(std::string_view frame);
Result<std::string> fishCompletion(std::string_view frame);

/// The commented environment file of the services crate-warden-JOB, one for each of jobs
/// (subcommands): every CRTWDN_ variable of the root options and of the jobs' option groups,
/// with its help and its default. Fails on a job that is no subcommand.
Result<std::string> environmentFile(const std::vector<std::string>& jobs);

}  // namespace crate_warden::docgen
