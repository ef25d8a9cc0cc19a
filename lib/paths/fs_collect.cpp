// SPDX-License-Identifier: MIT
// SearchFsPaths: a search whose receivers gather everything, then sort it by path.
#include <algorithm>
#include <deque>
#include <iterator>

#include "lib/paths/fs_search.hpp"

namespace crate_warden::paths {

namespace {

// Results gathered in fixed chunks while the search runs: no copy on growth, and no doubling
// that holds the old and the new storage at once.
class Chunked {
 public:
  void add(FsSearchResult&& r) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(std::move(r));
    ++size_;
  }
  // Moves everything into one vector of the exact size, freeing each chunk once emptied.
  std::vector<FsSearchResult> take() {
    std::vector<FsSearchResult> all;
    all.reserve(size_);
    for (auto& ch : chunks_) {
      std::move(ch.begin(), ch.end(), std::back_inserter(all));
      std::vector<FsSearchResult>().swap(ch);
    }
    chunks_.clear();
    size_ = 0;
    return all;
  }

 private:
  static constexpr std::size_t kChunk = 4096;
  std::deque<std::vector<FsSearchResult>> chunks_;
  std::size_t size_ = 0;
};

// Sorts by path: views of the paths with their positions are sorted first, so the records
// move once, not at every step of the sort.
void sortByPath(std::vector<FsSearchResult>& v) {
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) order.emplace_back(v[i].Path, i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<FsSearchResult> sorted;
  sorted.reserve(v.size());
  for (const auto& o : order) sorted.push_back(std::move(v[o.second]));
  v = std::move(sorted);
}

}  // namespace

FsSearchOutcome SearchFsPaths(const FsSearchCriteria& c, workers::Semaphore* semaphore, workers::Pool* pool) {
  FsSearchOutcome out;
  Chunked hits, misses;
  FsSearchCriteriaAsync a;
  static_cast<FsSearchCriteria&>(a) = c;
  a.OnDone = [] {};
  a.OnHit = [&](FsSearchResult&& r) { hits.add(std::move(r)); };
  a.OnMiss = [&](FsSearchResult&& r) { misses.add(std::move(r)); };
  a.OnError = [&](const Error& e) { out.errors.push_back(e); };
  a.Semaphore = semaphore;
  a.Pool = pool;
  SearchFsPathsAsync(std::move(a));
  out.hits = hits.take();
  sortByPath(out.hits);
  out.misses = misses.take();
  sortByPath(out.misses);
  return out;
}

}  // namespace crate_warden::paths
