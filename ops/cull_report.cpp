// SPDX-License-Identifier: MIT
#include "ops/cull_report.hpp"

#include <algorithm>
#include <string_view>

#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::ops {
namespace {

// Builds the JSON report by appending text in a fixed layout. renderCullReportPieces checks the
// criteria, then puts the head in the first piece, the entries in the middle ones and the closing
// braces in the last, so the pieces are valid JSON only when joined in order. renderCullReport
// does that joining into the caller's buffer. The helpers write just to the buffer they are given,
// which lets entry pieces be rendered at the same time, each into its own buffer.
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

// JSON allows no comma after the final member, so last must be true for the final entry of the
// whole report, not for the final entry of a piece.
void putEntry(fmt::memory_buffer& out, const paths::FsSearchResult& r, bool last) {
  put(out, "\t\t");
  // A path of any depth takes at most a few kilobytes of the report.
  put(out, text::jsonStr(text::shortPath(r.Path)));
  put(out, ": {\n\t\t\t\"mode\": ");
  put(out, fmt::format_int(r.Mode).str());
  put(out, ",\n\t\t\t\"mode_str\": \"");
  put(out, text::formatMode(r.Mode));
  put(out, "\",\n");
  put(out, "\t\t\t\"times\": {\n\t\t\t\t\"accessed\": ");
  putTime(out, r.Times.atime);
  put(out, ",\n\t\t\t\t\"changed\": ");
  // A time the file system did not supply is still written, as null, so that each entry has the
  // same members.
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

Result<std::vector<fmt::memory_buffer>> renderCullReportPieces(const paths::FsSearchCriteria& matcher,
                                                               std::span<const paths::FsSearchResult> removed,
                                                               std::size_t entriesPerPiece) {
  if (!matcher.Age) return fail("cull report: the criteria have no age");
  if (!matcher.Now) return fail("cull report: the criteria have no reference time");
  const std::size_t n = removed.size();
  // Zero would divide by zero in the next line.
  entriesPerPiece = std::max<std::size_t>(1, entriesPerPiece);
  // Rounds up: at 4096 per piece, 4097 entries give 8192 / 4096 = 2 chunks, and no entries give 0.
  const std::size_t chunks = (n + entriesPerPiece - 1) / entriesPerPiece;
  // Two more for head and tail. The vector keeps this size from here on, so references to its
  // elements stay valid while tasks fill them.
  std::vector<fmt::memory_buffer> pieces(chunks + 2);

  fmt::memory_buffer& head = pieces.front();
  put(head, "{\n\t\"matcher\": {\n\t\t\"age\": ");
  put(head, text::jsonStr(text::formatDuration(*matcher.Age)));
  put(head, ",\n\t\t\"base_ptrn\": ");
  putPattern(head, matcher.BasePtrn);
  put(head,
      matcher.FollowSymlinks ? ",\n\t\t\"follow_symlinks\": true" : ",\n\t\t\"follow_symlinks\": false");
  put(head, ",\n\t\t\"now\": ");
  put(head, text::jsonStr(text::formatTime(*matcher.Now)));
  put(head, ",\n\t\t\"path_ptrn\": ");
  putPattern(head, matcher.PathPtrn);
  put(head, ",\n\t\t\"root\": ");
  put(head, text::jsonStr(matcher.Root));
  put(head, "\n\t},\n\t\"summary\": {\n\t\t\"total_pruned\": ");
  put(head, fmt::format_int(n).str());
  put(head, "\n\t},\n");
  // Without entries no brace is opened here, so the tail chosen at the end must close one brace
  // less.
  put(head, n == 0 ? "\t\"pruned\": null\n" : "\t\"pruned\": {\n");

  // Each entry costs four time texts and a JSON string: the pieces are rendered side by side.
  auto renderPiece = [&](std::size_t c) {
    // With 10000 entries at 4096 per piece, chunk 2 covers 8192 up to, not including, 10000.
    const std::size_t begin = c * entriesPerPiece, end = std::min(n, begin + entriesPerPiece);
    fmt::memory_buffer& b = pieces[c + 1];
    std::size_t estimate = 0;
    for (std::size_t i = begin; i < end; ++i) estimate += std::string_view(removed[i].Path).size() + 320;
    b.reserve(estimate);
    for (std::size_t i = begin; i < end; ++i) putEntry(b, removed[i], i + 1 == n);
  };
  if (chunks == 1) {
    renderPiece(0);
  } else if (chunks > 1) {
    workers::TaskGroup group;
    group.forEach(chunks, 1, renderPiece);
    // The tasks use pieces and other locals by reference, so they must finish before the function
    // returns.
    group.wait();
  }
  put(pieces.back(), n == 0 ? "}\n" : "\t}\n}\n");
  return pieces;
}

Result<void> renderCullReport(fmt::memory_buffer& out, const paths::FsSearchCriteria& matcher,
                              std::span<const paths::FsSearchResult> removed) {
  auto pieces = renderCullReportPieces(matcher, removed);
  if (!pieces) return fail(pieces.error());
  for (const auto& p : *pieces) out.append(p.data(), p.data() + p.size());
  return {};
}

}  // namespace crate_warden::ops
