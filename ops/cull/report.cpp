// SPDX-License-Identifier: MIT
#include "ops/cull/report.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "lib/text/text.hpp"
#include "lib/workers/workers.hpp"

namespace crate_warden::ops::cull {
namespace {

// The most pieces of a report rendered at once (see renderCullReport).
constexpr std::size_t kRenderBatch = 4;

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

Result<void> renderCullReport(const ReportSink& write, const paths::FsSearchCriteria& matcher,
                              std::span<const paths::FsSearchResult> removed, std::optional<uint64_t> kept,
                              std::size_t entriesPerPiece) {
  if (!matcher.Age) return fail("cull report: the criteria have no age");
  if (!matcher.Now) return fail("cull report: the criteria have no reference time");
  auto view = [](const fmt::memory_buffer& b) { return std::string_view(b.data(), b.size()); };
  const std::size_t n = removed.size();
  entriesPerPiece = std::max<std::size_t>(1, entriesPerPiece);
  const std::size_t chunks = (n + entriesPerPiece - 1) / entriesPerPiece;

  {
    fmt::memory_buffer head;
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
    put(head, "\n\t},\n\t\"summary\": {\n");
    // The keys in order, as in the matcher.
    if (kept) {
      put(head, "\t\t\"kept\": ");
      put(head, fmt::format_int(*kept).str());
      put(head, ",\n");
    }
    put(head, "\t\t\"total_pruned\": ");
    put(head, fmt::format_int(n).str());
    put(head, "\n\t},\n");
    put(head, n == 0 ? "\t\"pruned\": null\n" : "\t\"pruned\": {\n");
    if (auto ok = write(view(head)); !ok) return ok;
  }

  // Each entry costs four time texts and a JSON string: a batch of pieces, one per pool thread
  // up to kRenderBatch, is rendered side by side while the batch before it is written. Two
  // batches of buffers are all the memory the entries take: a piece of 2,048 entries with
  // 200-byte names is about 1.2 MB, and one per thread of a pool sized for a many-core machine
  // (60 threads on 15 cores) held some 150 MB beside the million hits, for a render that
  // writing alone keeps up with at a few threads.
  const std::size_t batch = std::clamp<std::size_t>(workers::Pool::shared().threads(), 1, kRenderBatch);
  std::vector<fmt::memory_buffer> buffers(std::min(chunks, 2 * batch));
  auto renderPiece = [&](std::size_t c) {
    const std::size_t begin = c * entriesPerPiece, end = std::min(n, begin + entriesPerPiece);
    fmt::memory_buffer& b = buffers[c % buffers.size()];
    b.clear();
    std::size_t estimate = 0;
    for (std::size_t i = begin; i < end; ++i) estimate += std::string_view(removed[i].Path).size() + 320;
    b.reserve(estimate);
    for (std::size_t i = begin; i < end; ++i) putEntry(b, removed[i], i + 1 == n);
  };
  auto startBatch = [&](std::size_t first, workers::TaskGroup& group) {
    for (std::size_t c = first; c < std::min(chunks, first + batch); ++c)
      group.run([&renderPiece, c] { renderPiece(c); });
  };
  if (chunks > 0) {
    {
      workers::TaskGroup group;
      startBatch(0, group);
      group.wait();
    }
    for (std::size_t first = 0; first < chunks; first += batch) {
      workers::TaskGroup next;  // waited for on every way out, before the buffers go
      if (first + batch < chunks) startBatch(first + batch, next);
      for (std::size_t c = first; c < std::min(chunks, first + batch); ++c) {
        if (auto ok = write(view(buffers[c % buffers.size()])); !ok) return ok;
      }
      next.wait();
    }
  }
  return write(n == 0 ? std::string_view("}\n") : std::string_view("\t}\n}\n"));
}

Result<void> renderCullReport(fmt::memory_buffer& out, const paths::FsSearchCriteria& matcher,
                              std::span<const paths::FsSearchResult> removed, std::optional<uint64_t> kept) {
  // Only the criteria can fail it, before the first piece.
  return renderCullReport(
      [&](std::string_view piece) -> Result<void> {
        out.append(piece.data(), piece.data() + piece.size());
        return {};
      },
      matcher, removed, kept);
}

}  // namespace crate_warden::ops::cull
