// SPDX-License-Identifier: MIT
#include "ops/cull/series.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>

#include "lib/paths/dir_walk.hpp"
#include "lib/text/saturating.hpp"

namespace crate_warden::ops {
namespace {

// A matching file as its series ranks it.
struct Member {
  paths::FileTime mtime;
  std::string name;
  uint64_t size = 0;
  bool old = false;
};

// Whether the file (mtime, name) is newer than m. Names are unique within a directory, so
// the order is total there.
bool newer(const paths::FileTime& t, std::string_view name, const Member& m) {
  if (t.sec != m.mtime.sec) return t.sec > m.mtime.sec;
  if (t.nsec != m.mtime.nsec) return t.nsec > m.mtime.nsec;
  return name > m.name;
}

// One directory's matching files: the keep newest of them (a heap whose front is the oldest of
// them), and the count and bytes of all the old ones. Only the newest are held whole, so a
// directory costs at most keep names, however many backups it has.
struct Series {
  std::vector<Member> newest;
  uint64_t oldFiles = 0, oldBytes = 0;

  static bool heapOrder(const Member& a, const Member& b) { return newer(a.mtime, a.name, b); }

  void add(const paths::FileTime& t, std::string_view name, uint64_t size, bool old, uint64_t keep) {
    if (old) {
      ++oldFiles;
      text::addTo(oldBytes, size);
    }
    if (newest.size() < keep) {
      newest.push_back({t, std::string(name), size, old});
      std::push_heap(newest.begin(), newest.end(), heapOrder);
    } else if (newer(t, name, newest.front())) {
      std::pop_heap(newest.begin(), newest.end(), heapOrder);
      newest.back() = {t, std::string(name), size, old};
      std::push_heap(newest.begin(), newest.end(), heapOrder);
    }
  }
  // Whether the file (t, name) of this series has keep newer ones beside it.
  bool removable(const paths::FileTime& t, std::string_view name, uint64_t keep) const {
    return newest.size() == keep && !newer(t, name, newest.front()) && name != newest.front().name;
  }
};

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

SeriesOutcome searchSeries(const paths::FsSearchCriteria& old, uint64_t keep, bool list,
                           workers::Semaphore& sem, std::atomic<uint64_t>* hitsSoFar) {
  SeriesOutcome out;
  std::deque<Series> series;
  std::size_t rootSeries = 0;  // the series of a root that is a file itself (index + 1)
  // With the list: the old files and the index of their series, in the order found.
  std::vector<paths::FsSearchResult> oldHits;
  std::vector<uint32_t> oldSeries;

  paths::FsSearchCriteriaAsync c;
  static_cast<paths::FsSearchCriteria&>(c) = old;
  // Every matching name, whatever its age: the age only decides which of them are candidates.
  // The walk reads the same entries as old's search would (the names decide what it stats).
  c.Age.reset();
  c.OnHitAt = [&](const paths::FoundAt& at, paths::FsSearchResult&& hit) {
    if (!hit.HasTimes) return;  // gone before its times were read: neither a candidate nor newer
    if (hitsSoFar != nullptr) hitsSoFar->fetch_add(1, std::memory_order_relaxed);
    // The walk never calls its receivers at the same time, so the tags and the series need no lock.
    std::size_t tag = at.dir != nullptr ? at.dir->tag() : rootSeries;
    if (tag == 0) {
      series.emplace_back();
      tag = series.size();
      if (at.dir != nullptr) {
        at.dir->setTag(tag);
      } else {
        rootSeries = tag;
      }
    }
    const bool isOld = paths::filterTimes(&hit.Times, old.Age, old.AgeType, true, *old.Now);
    // The root itself (a file) is named by its whole path; a series ranks base names.
    const std::string_view name = at.dir != nullptr ? at.name : baseName(at.name);
    series[tag - 1].add(hit.Times.mtime, name, hit.Size, isOld, keep);
    if (list && isOld) {
      hit.Path = paths::PooledPath(at.dir != nullptr ? at.dir->pathOf(at.name) : std::string(at.name));
      oldHits.push_back(std::move(hit));
      oldSeries.push_back(static_cast<uint32_t>(tag - 1));
    }
  };
  c.OnError = [&out](const Error& e) { out.errors.push_back(e); };
  c.OnDone = [] {};
  c.Semaphore = &sem;
  paths::SearchFsPathsAsync(std::move(c));

  for (const Series& s : series) {
    uint64_t keptHere = 0, keptBytes = 0;
    for (const Member& m : s.newest) {
      if (m.old) {
        ++keptHere;
        text::addTo(keptBytes, m.size);
      }
    }
    out.removableFiles += s.oldFiles - keptHere;
    text::addTo(out.removableBytes, text::satSub(s.oldBytes, keptBytes));
    out.keptFiles += keptHere;
    if (keptHere > 0) ++out.keptDirs;
  }
  if (list) {
    out.removable.reserve(out.removableFiles);
    for (std::size_t i = 0; i < oldHits.size(); ++i) {
      paths::FsSearchResult& hit = oldHits[i];
      if (series[oldSeries[i]].removable(hit.Times.mtime, baseName(hit.Path.view()), keep))
        out.removable.push_back(std::move(hit));
    }
    std::sort(out.removable.begin(), out.removable.end(),
              [](const paths::FsSearchResult& a, const paths::FsSearchResult& b) {
                return a.Path.view() < b.Path.view();
              });
  }
  return out;
}

}  // namespace crate_warden::ops
