// SPDX-License-Identifier: MIT
#include "lib/paths/dir_walk.hpp"

#include <optional>
#include <string>

namespace crate_warden::paths::walk {
namespace {

// The walk's protocol is checked where a visitor is plugged in: a required member that is
// missing, or an optional one of the wrong shape, does not compile, rather than being a member
// that the walk silently never calls.
struct Visitor {
  static constexpr bool kSorted = false;
  static constexpr unsigned kStatxMask = STATX_TYPE;
  struct Slice {
    Slice(Visitor&, const DirPath&) {}
    void entry(int, const char*, std::size_t, const struct statx&) {}
    void gone(const char*, std::size_t) {}
    std::optional<Error> failed(const char*, std::size_t, int) { return std::nullopt; }
    void finish() {}
  };
  bool root(WalkControl&, const std::string&, const struct statx*, int) { return true; }
  void vanished(WalkControl&, const Place&) {}
};
static_assert(WalkVisitor<Visitor>);

struct WantsWithoutType : Visitor {
  struct Slice : Visitor::Slice {
    using Visitor::Slice::Slice;
    bool wants(const char*, std::size_t) { return true; }
  };
};
static_assert(!WalkVisitor<WantsWithoutType>);

struct ListsByPath : Visitor {
  bool lists(const std::string&) { return true; }
};
static_assert(!WalkVisitor<ListsByPath>);

struct RootGoneWithoutWalk : Visitor {
  void rootGone(const std::string&, const struct statx*) {}
};
static_assert(!WalkVisitor<RootGoneWithoutWalk>);

struct FailsWithoutError : Visitor {
  struct Slice : Visitor::Slice {
    using Visitor::Slice::Slice;
    void failed(const char*, std::size_t, int) {}
  };
};
static_assert(!WalkVisitor<FailsWithoutError>);

}  // namespace
}  // namespace crate_warden::paths::walk
