// SPDX-License-Identifier: MIT
// SearchFsPaths: a search whose receivers gather everything, then sort it by path.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <new>

#include <sys/mman.h>

#include "lib/paths/fs_search.hpp"

namespace crate_warden::paths {

namespace {

// Chunk storage straight from the kernel, given back the moment a chunk is emptied. From
// malloc, a chunk freed while the gathered vector fills would often stay in the process (the
// receivers run on pool threads, whose arenas keep freed memory), and a million results would
// be held twice at the end of a search.
template <typename T>
struct KernelPages {
  using value_type = T;
  KernelPages() = default;
  template <typename U>
  KernelPages(const KernelPages<U>&) {}
  T* allocate(std::size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const KernelPages<U>&) const {
    return true;
  }
};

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
      Chunk().swap(ch);
    }
    chunks_.clear();
    size_ = 0;
    return all;
  }

 private:
  static constexpr std::size_t kChunk = 4096;
  using Chunk = std::vector<FsSearchResult, KernelPages<FsSearchResult>>;
  std::deque<Chunk> chunks_;
  std::size_t size_ = 0;
};

// Sorts by path in place: an order of 4-byte indices is sorted first, then the records are
// moved along its cycles, each once, with no second vector of records at any time.
void sortByPath(std::vector<FsSearchResult>& v) {
  std::vector<uint32_t> order(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t x, uint32_t y) { return v[x].Path.view() < v[y].Path.view(); });
  // order[i] names the record that belongs at i. Follow each cycle once, marking placed slots.
  for (std::size_t start = 0; start < v.size(); ++start) {
    if (order[start] == start) continue;
    FsSearchResult held = std::move(v[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      v[at] = std::move(v[from]);
      order[at] = static_cast<uint32_t>(at);
      at = from;
    }
    v[at] = std::move(held);
    order[at] = static_cast<uint32_t>(at);
  }
}

}  // namespace

FsSearchOutcome SearchFsPaths(const FsSearchCriteria& c, workers::Semaphore* semaphore, workers::Pool* pool,
                              std::atomic<uint64_t>* hitsSoFar) {
  FsSearchOutcome out;
  Chunked hits, misses;
  FsSearchCriteriaAsync a;
  static_cast<FsSearchCriteria&>(a) = c;
  a.OnDone = [] {};
  a.OnHit = [&](FsSearchResult&& r) {
    hits.add(std::move(r));
    if (hitsSoFar != nullptr) hitsSoFar->fetch_add(1, std::memory_order_relaxed);
  };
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
