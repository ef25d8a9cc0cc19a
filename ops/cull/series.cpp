// SPDX-License-Identifier: MIT
#include "ops/cull/series.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>

#include "lib/paths/dir_walk.hpp"
#include "lib/text/saturating.hpp"

namespace crate_warden::ops::cull {
namespace {

// A matching file as its series ranks it; its name lies in the series' names.
struct Member {
  uint64_t size = 0;
  paths::FileTime mtime;
  bool old = false;
  uint16_t nameLen = 0;  // a name is at most 255 bytes
  uint32_t nameAt = 0;
};
static_assert(sizeof(Member) == 24);

// One directory's matching files: the keep newest of them (a heap whose front is the oldest of
// them), and the count and bytes of all the old ones. Only the newest are held, their names in
// one string, so a directory costs two allocations and at most keep names however many
// backups it has (with 10,000 directories and keep 3, a string per name took a tenth of a
// dry run's peak memory).
class Series {
 public:
  void add(const paths::FileTime& t, std::string_view name, uint64_t size, bool old, uint64_t keep) {
    if (old) {
      ++oldFiles_;
      text::addTo(oldBytes_, size);
    }
    auto order = [this](const Member& a, const Member& b) { return newer(a.mtime, nameOf(a), b); };
    if (newest_.size() < keep) {
      newest_.push_back({size, t, old, static_cast<uint16_t>(name.size()), static_cast<uint32_t>(names_.size())});
      names_.append(name);
      std::push_heap(newest_.begin(), newest_.end(), order);
    } else if (newer(t, name, newest_.front())) {
      std::pop_heap(newest_.begin(), newest_.end(), order);
      newest_.back() = {size, t, old, static_cast<uint16_t>(name.size()), 0};
      // The names of the members kept, then the new one: the string never holds more than keep.
      std::string names;
      names.reserve(names_.size() + name.size());
      for (std::size_t i = 0; i + 1 < newest_.size(); ++i) {
        Member& m = newest_[i];
        const std::string_view n = nameOf(m);
        m.nameAt = static_cast<uint32_t>(names.size());
        names.append(n);
      }
      newest_.back().nameAt = static_cast<uint32_t>(names.size());
      names.append(name);
      names_ = std::move(names);
      std::push_heap(newest_.begin(), newest_.end(), order);
    }
  }
  /// Whether the file (t, name) of this series has keep newer ones beside it.
  bool removable(const paths::FileTime& t, std::string_view name, uint64_t keep) const {
    return newest_.size() == keep && !newer(t, name, newest_.front()) && name != nameOf(newest_.front());
  }
  /// The old files among the newest, and their bytes.
  std::pair<uint64_t, uint64_t> keptOld() const {
    uint64_t files = 0, bytes = 0;
    for (const Member& m : newest_) {
      if (!m.old) continue;
      ++files;
      text::addTo(bytes, m.size);
    }
    return {files, bytes};
  }
  uint64_t oldFiles() const { return oldFiles_; }
  uint64_t oldBytes() const { return oldBytes_; }

 private:
  std::string_view nameOf(const Member& m) const { return std::string_view(names_).substr(m.nameAt, m.nameLen); }
  // Whether the file (t, name) is newer than m. Names are unique within a directory, so the
  // order is total there.
  bool newer(const paths::FileTime& t, std::string_view name, const Member& m) const {
    if (t.sec != m.mtime.sec) return t.sec > m.mtime.sec;
    if (t.nsec != m.mtime.nsec) return t.nsec > m.mtime.nsec;
    return name > nameOf(m);
  }

  std::vector<Member> newest_;
  std::string names_;
  uint64_t oldFiles_ = 0, oldBytes_ = 0;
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
    const auto [keptHere, keptBytes] = s.keptOld();
    out.removableFiles += s.oldFiles() - keptHere;
    text::addTo(out.removableBytes, text::satSub(s.oldBytes(), keptBytes));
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

}  // namespace crate_warden::ops::cull
