// SPDX-License-Identifier: MIT
#include "lib/paths/fs_result.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "lib/path_helpers/path_helpers.hpp"

namespace crate_warden::paths {

std::string_view missReason::text() const {
  // Indexed by code_, so the order must follow missReason::Code: kAge is 4 and picks the fifth
  // text.
  static constexpr std::string_view kTexts[] = {
      "",
      "Could not determine metadata",
      "Path does not match PathPtrn",
      "Base name does not match BasePtrn",
      "Time(s) does not/do not match Age",
      "Object is a file and NoFiles is set",
      "Object does not match TargetType",
  };
  return kTexts[code_];
}

std::ostream& operator<<(std::ostream& os, const missReason& m) { return os << m.text(); }

namespace detail {

PathBlock* PathBlock::make(std::size_t size) {
  // One allocation holds the header and, right behind it, the characters that bytes() points to.
  void* mem = ::operator new(sizeof(PathBlock) + size);
  auto* b = new (mem) PathBlock{{1}, static_cast<uint32_t>(size)};
  return b;
}

void PathBlock::unref(PathBlock* b) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~PathBlock();
    ::operator delete(b);
  }
}

}  // namespace detail

PooledPath::PooledPath(std::string_view s) {
  // One extra byte for the NUL that c_str() promises: "abc" takes 4 bytes while len_ stays 3.
  auto* b = detail::PathBlock::make(s.size() + 1);
  std::memcpy(b->bytes(), s.data(), s.size());
  b->bytes()[s.size()] = '\0';
  // Set directly, since the constructor taking a block would add a second reference and the block
  // would never be freed.
  block_ = b;  // takes the block's first reference
  off_ = 0;
  len_ = static_cast<uint32_t>(s.size());
}

std::ostream& operator<<(std::ostream& os, const PooledPath& p) { return os << p.view(); }

std::string_view FsSearchResult::Name() const { return path_helpers::baseName(Path.view()); }

}  // namespace crate_warden::paths
