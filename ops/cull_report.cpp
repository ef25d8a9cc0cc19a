// SPDX-License-Identifier: MIT
#include "ops/cull_report.hpp"

#include <iterator>
#include <string_view>

#include "lib/text/text.hpp"

namespace crate_warden::ops {
namespace {

void put(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// The pattern's source text as a JSON string, or null when there is no pattern.
void putPattern(fmt::memory_buffer& out, const std::shared_ptr<const RE2>& p) {
  if (p) {
    put(out, text::jsonStr(p->pattern()));
  } else {
    put(out, "null");
  }
}

// A file time between double quotes, unescaped: its text never needs escaping.
void putTime(fmt::memory_buffer& out, const paths::FileTime& t) {
  out.push_back('"');
  put(out, text::formatTime(t.time()));
  out.push_back('"');
}

void putEntry(fmt::memory_buffer& out, const paths::FsSearchResult& r, bool last) {
  put(out, "\t\t");
  put(out, text::jsonStr(r.Path));
  fmt::format_to(std::back_inserter(out), ": {{\n\t\t\t\"mode\": {},\n\t\t\t\"mode_str\": \"{}\",\n", r.Mode,
                 text::formatMode(r.Mode));
  put(out, "\t\t\t\"times\": {\n\t\t\t\t\"accessed\": ");
  putTime(out, r.Times.atime);
  put(out, ",\n\t\t\t\t\"changed\": ");
  if (r.Times.hasChangeTime) {
    putTime(out, r.Times.ctime);
  } else {
    put(out, "null");
  }
  put(out, ",\n\t\t\t\t\"created\": ");
  if (r.Times.hasBirthTime) {
    putTime(out, r.Times.btime);
  } else {
    put(out, "null");
  }
  put(out, ",\n\t\t\t\t\"modified\": ");
  putTime(out, r.Times.mtime);
  put(out, last ? "\n\t\t\t}\n\t\t}\n" : "\n\t\t\t}\n\t\t},\n");
}

}  // namespace

Result<void> renderCullReport(fmt::memory_buffer& out, const paths::FsSearchCriteria& matcher,
                              std::span<const paths::FsSearchResult> removed) {
  if (!matcher.Age) return fail("cull report: the criteria have no age");
  if (!matcher.Now) return fail("cull report: the criteria have no reference time");
  put(out, "{\n\t\"matcher\": {\n\t\t\"age\": ");
  put(out, text::jsonStr(text::formatDuration(*matcher.Age)));
  put(out, ",\n\t\t\"base_ptrn\": ");
  putPattern(out, matcher.BasePtrn);
  put(out, matcher.FollowSymlinks ? ",\n\t\t\"follow_symlinks\": true" : ",\n\t\t\"follow_symlinks\": false");
  put(out, ",\n\t\t\"now\": ");
  put(out, text::jsonStr(text::formatTime(*matcher.Now)));
  put(out, ",\n\t\t\"path_ptrn\": ");
  putPattern(out, matcher.PathPtrn);
  put(out, ",\n\t\t\"root\": ");
  put(out, text::jsonStr(matcher.Root));
  fmt::format_to(std::back_inserter(out), "\n\t}},\n\t\"summary\": {{\n\t\t\"total_pruned\": {}\n\t}},\n",
                 removed.size());
  if (removed.empty()) {
    put(out, "\t\"pruned\": null\n}\n");
    return {};
  }
  put(out, "\t\"pruned\": {\n");
  for (std::size_t i = 0; i < removed.size(); ++i) putEntry(out, removed[i], i + 1 == removed.size());
  put(out, "\t}\n}\n");
  return {};
}

}  // namespace crate_warden::ops
