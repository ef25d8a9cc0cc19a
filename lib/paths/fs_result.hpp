// SPDX-License-Identifier: MIT
// The record of one judged object, kept compact: a cull of a large tree holds a million of
// them until it has sorted, removed and reported them. Paths live in pooled blocks shared by
// the results of one delivery (no allocation per path), the miss reason is a one-byte code,
// and times are packed.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace crate_warden::paths {

/// Why an object is a miss, as a one-byte code. It reads and prints as its reason text
/// (std::string_view, fmt, ==), and is empty for a hit.
class missReason {
 public:
  enum Code : uint8_t { kHit, kNoMetadata, kPathPtrn, kBasePtrn, kAge, kNoFiles, kTargetType };
  constexpr missReason() = default;
  constexpr explicit missReason(Code c) : code_(c) {}

  constexpr Code code() const { return code_; }
  /// The reason text; "" for a hit.
  std::string_view text() const;
  operator std::string_view() const { return text(); }
  constexpr bool empty() const { return code_ == kHit; }

  constexpr bool operator==(const missReason&) const = default;
  friend bool operator==(const missReason& a, std::string_view b) { return a.text() == b; }

 private:
  Code code_ = kHit;
};
std::ostream& operator<<(std::ostream& os, const missReason& m);

inline constexpr missReason MissNoMetadata{missReason::kNoMetadata};  // "Could not determine metadata"
inline constexpr missReason MissPathPtrn{missReason::kPathPtrn};      // "Path does not match PathPtrn"
inline constexpr missReason MissBasePtrn{missReason::kBasePtrn};      // "Base name does not match BasePtrn"
inline constexpr missReason MissAge{missReason::kAge};                // "Time(s) does not/do not match Age"
inline constexpr missReason MissNoFiles{missReason::kNoFiles};        // "Object is a file and NoFiles is set"
inline constexpr missReason MissTargetType{missReason::kTargetType};  // "Object does not match TargetType"

/// A point in time from the filesystem, packed into 9 bytes: seconds in 40 bits (about 17,000
/// years either side of 1970; a time beyond that, which only raw system calls on a few
/// filesystems can set, is kept as the nearest end) and nanoseconds in 30 bits.
struct [[gnu::packed]] FileTime {
  static constexpr int64_t kMaxSec = (int64_t{1} << 39) - 1;
  static constexpr int64_t kMinSec = -(int64_t{1} << 39);

  int64_t sec : 40;
  uint64_t nsec : 30;

  constexpr FileTime() : sec(0), nsec(0) {}
  constexpr FileTime(int64_t s, uint32_t ns)
      : sec(s > kMaxSec   ? kMaxSec
            : s < kMinSec ? kMinSec
                          : s),
        nsec(ns < 1'000'000'000 ? ns : 999'999'999) {}

  text::Time time() const { return text::Time{sec, static_cast<int32_t>(nsec), std::nullopt}; }
  constexpr bool operator==(const FileTime& o) const { return sec == o.sec && nsec == o.nsec; }
};

/// The timestamps of an object (through symbolic links). Change and birth time are only
/// meaningful when their flag says the filesystem reported them.
struct [[gnu::packed]] FileTimes {
  FileTime atime, mtime, ctime, btime;
  bool hasChangeTime = false;
  bool hasBirthTime = false;
  constexpr bool operator==(const FileTimes&) const = default;
};

namespace detail {
/// Storage of the paths of one delivery: a reference count, then the bytes (each path ends
/// with a NUL). Freed when the last path in it is dropped.
struct PathBlock {
  std::atomic<uint32_t> refs;
  uint32_t size;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  /// A block of size bytes with one reference.
  static PathBlock* make(std::size_t size);
  static void ref(PathBlock* b) { b->refs.fetch_add(1, std::memory_order_relaxed); }
  static void unref(PathBlock* b);
};
}  // namespace detail

/// A path held in pooled storage. It converts to std::string_view (and std::string), formats
/// with fmt and compares like a string; c_str() is NUL-terminated. Copies share the storage,
/// which lives as long as any path in it.
class PooledPath {
 public:
  PooledPath() = default;
  /// A path with storage of its own (explicit, so that comparing with a text never copies).
  explicit PooledPath(std::string_view s);
  PooledPath& operator=(std::string_view s) { return *this = PooledPath(s); }
  PooledPath& operator=(const std::string& s) { return *this = PooledPath(std::string_view(s)); }
  PooledPath& operator=(const char* s) { return *this = PooledPath(std::string_view(s)); }
  /// The path at offset off (len bytes, then a NUL) of block; takes a reference.
  PooledPath(detail::PathBlock* block, uint32_t off, uint32_t len) : block_(block), off_(off), len_(len) {
    detail::PathBlock::ref(block);
  }
  PooledPath(const PooledPath& o) : block_(o.block_), off_(o.off_), len_(o.len_) {
    if (block_) detail::PathBlock::ref(block_);
  }
  PooledPath(PooledPath&& o) noexcept : block_(o.block_), off_(o.off_), len_(o.len_) {
    o.block_ = nullptr;
    o.off_ = o.len_ = 0;
  }
  PooledPath& operator=(const PooledPath& o) { return *this = PooledPath(o); }
  PooledPath& operator=(PooledPath&& o) noexcept {
    std::swap(block_, o.block_);
    std::swap(off_, o.off_);
    std::swap(len_, o.len_);
    return *this;
  }
  ~PooledPath() {
    if (block_) detail::PathBlock::unref(block_);
  }

  const char* c_str() const { return block_ ? block_->bytes() + off_ : ""; }
  const char* data() const { return c_str(); }
  std::size_t size() const { return len_; }
  std::size_t length() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string_view view() const { return std::string_view(c_str(), len_); }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  char operator[](std::size_t i) const { return c_str()[i]; }
  char front() const { return c_str()[0]; }
  char back() const { return c_str()[len_ - 1]; }
  const char* begin() const { return c_str(); }
  const char* end() const { return c_str() + len_; }

  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  bool ends_with(std::string_view p) const { return view().ends_with(p); }
  std::size_t find(std::string_view p, std::size_t pos = 0) const { return view().find(p, pos); }
  std::size_t find(char c, std::size_t pos = 0) const { return view().find(c, pos); }
  std::size_t rfind(std::string_view p, std::size_t pos = std::string_view::npos) const {
    return view().rfind(p, pos);
  }
  std::size_t rfind(char c, std::size_t pos = std::string_view::npos) const { return view().rfind(c, pos); }
  std::string substr(std::size_t pos = 0, std::size_t n = std::string_view::npos) const {
    return std::string(view().substr(pos, n));
  }

  friend bool operator==(const PooledPath& a, const PooledPath& b) { return a.view() == b.view(); }
  friend bool operator==(const PooledPath& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const PooledPath& a, const PooledPath& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const PooledPath& a, std::string_view b) { return a.view() <=> b; }
  friend std::string operator+(const PooledPath& a, std::string_view b) {
    std::string s(a.view());
    s += b;
    return s;
  }
  friend std::string operator+(std::string_view a, const PooledPath& b) {
    std::string s(a);
    s += b.view();
    return s;
  }
  friend std::string operator+(const PooledPath& a, char b) { return std::string(a.view()) + b; }

 private:
  detail::PathBlock* block_ = nullptr;
  uint32_t off_ = 0;
  uint32_t len_ = 0;
};
std::ostream& operator<<(std::ostream& os, const PooledPath& p);

/// One judged object: 104 bytes plus its path in pooled storage. It does not refer to the
/// criteria that judged it (the callers hold their own); it stays valid on its own, after the
/// search and its outcome are gone.
struct FsSearchResult {
  /// The canonical root, then the entry names joined with "/".
  PooledPath Path;
  /// Metadata of the object itself (never a link's target); valid when HasInfo.
  uint64_t Size = 0;
  uint64_t Dev = 0;  // major << 32 | minor
  uint64_t Ino = 0;
  text::FileMode Mode = 0;
  uint32_t Uid = 0, Gid = 0;
  FileTime ModTime;  // the object's own modification time
  /// The timestamp record; absent (HasTimes false) when the timestamps were gone.
  FileTimes Times;
  /// Empty for a hit, else one of the Miss* reasons.
  missReason MissReason;
  /// statx attribute bits (STATX_ATTR_IMMUTABLE, STATX_ATTR_APPEND) and which of them the
  /// filesystem reported.
  uint8_t Attributes = 0, AttributesMask = 0;
  bool HasInfo : 1 = false;
  bool HasTimes : 1 = false;
  /// It has more than one hard link (another name may lead to the same inode).
  bool Linked : 1 = false;

  bool isHit() const { return MissReason.empty(); }
  /// The base name: the last element of Path.
  std::string_view Name() const;
};

// A million results of a cull are held at once: keep the record at this size.
static_assert(sizeof(FsSearchResult) <= 104, "FsSearchResult grew");

}  // namespace crate_warden::paths

template <>
struct fmt::formatter<crate_warden::paths::PooledPath> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const crate_warden::paths::PooledPath& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.view(), ctx);
  }
};

template <>
struct fmt::formatter<crate_warden::paths::missReason> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const crate_warden::paths::missReason& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.text(), ctx);
  }
};
