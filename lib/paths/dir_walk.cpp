// SPDX-License-Identifier: MIT
#include "lib/paths/dir_walk.hpp"

#include <vector>

namespace crate_warden::paths::walk {

// Builds the directory paths a walk reports and holds the state its tasks share: a process-wide
// entry counter, the stop flag and the first error. Each DirPath stores just its own name and a
// counted link to its parent, so full and relative paths are put together on demand by climbing to
// the root.
std::atomic<uint64_t>& walkedEntries() {
  static std::atomic<uint64_t> n{0};
  return n;
}

void WalkControl::stop(Error e) {
  std::lock_guard lock(errMu_);
  if (!error_) error_ = std::move(e);
  // The flag carries no data, since error() reads error_ under the same mutex, so relaxed order is
  // enough.
  stopped_.store(true, std::memory_order_relaxed);
}

std::optional<Error> WalkControl::error() const {
  std::lock_guard lock(errMu_);
  return error_;
}

Result<int> WalkControl::parentOf(const Place& p, UniqueFd& fd) const {
  // The descriptor stays owned by p.parentFd or fd and is valid only while that owner lives.
  if (p.parentFd) return p.parentFd->get();
  auto opened = safefs::openBeneath(rootFd_, p.dir->parent()->rel(), O_PATH | O_DIRECTORY);
  if (!opened) return fail(opened.error());
  fd = std::move(*opened);
  return fd.get();
}

DirPath::Ptr DirPath::root(std::string path) {
  const std::size_t len = path.size();
  return Ptr(new DirPath(Ptr(), std::move(path), len));
}

DirPath::Ptr DirPath::child(Ptr parent, std::string_view name) {
  // Measured before parent is moved from. Root "/" with child "a" gives 1+0+1=2; root "/srv" gives
  // 4+1+1=6.
  const std::size_t len =
      parent->pathLen_ + (parent->parent_ || !parent->name_.ends_with('/') ? 1 : 0) + name.size();
  return Ptr(new DirPath(std::move(parent), std::string(name), len));
}

void DirPath::Ptr::release(DirPath* d) {
  // The owner that drops a count to zero frees that DirPath and goes on to its parent: a loop, so
  // a chain as deep as a customer can make it costs no stack.
  while (d && d->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Emptying the link first leaves ~Ptr nothing to release inside delete, which would otherwise
    // recurse.
    DirPath* up = std::exchange(d->parent_.d_, nullptr);
    delete d;
    d = up;
  }
}

void DirPath::append(std::string& out, bool withRoot) const {
  std::vector<const DirPath*> chain;
  for (const DirPath* d = this; d->parent_; d = d->parent_.get()) chain.push_back(d);
  if (withRoot) {
    const DirPath* root = chain.empty() ? this : chain.back()->parent_.get();
    out.append(root->name_);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Avoids "//" after a root of "/", and a leading slash when the root is left out.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append((*it)->name_);
  }
}

std::string DirPath::path() const {
  std::string out;
  out.reserve(pathLen_);
  append(out, true);
  return out;
}

std::size_t DirPath::prefixInto(std::string& out) const {
  out.clear();
  out.reserve(pathLen_ + 1);
  append(out, true);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out.size();
}

std::string DirPath::rel() const {
  std::string out;
  append(out, false);
  return out;
}

std::string DirPath::pathOf(std::string_view name) const {
  std::string out;
  prefixInto(out);
  out.append(name);
  return out;
}

}  // namespace crate_warden::paths::walk
