// The identity text of a listed file, as a string value small enough to
// sit inside the entry. A listing and a base of a million entries each hold
// one identity per file, and the local folder's identities are 16
// characters: one past std::string's inline capacity, so every one of them
// would cost a heap block of 32 bytes and a pointer's worth of bookkeeping.
// An Ident keeps up to 23 bytes inside its own 24 and puts longer texts
// (a server's file ids) on the heap.
//
// A value type: copies are deep, moves take over the heap block. Reads go
// through std::string_view (the implicit conversion); comparisons are those
// of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zendry::proto {

class Ident {
 public:
  Ident() noexcept { raw_[kTag] = 0; }
  Ident(std::string_view text) { init(text); }    // NOLINT: implicit, as a string's
  Ident(const char* text) { init(text); }         // NOLINT
  Ident(const std::string& text) { init(text); }  // NOLINT
  Ident(const Ident& o) { init(o.view()); }
  Ident(Ident&& o) noexcept;
  Ident& operator=(const Ident& o);
  Ident& operator=(Ident&& o) noexcept;
  Ident& operator=(std::string_view text) { return assign(text); }
  Ident& operator=(const char* text) { return assign(text); }
  Ident& operator=(const std::string& text) { return assign(text); }
  ~Ident() { release(); }

  Ident& assign(std::string_view text);
  void clear() noexcept { release(); }

  const char* data() const noexcept { return onHeap() ? heapPtr() : raw_; }
  size_t size() const noexcept { return onHeap() ? heapLen() : raw_[kTag]; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }

  bool operator==(std::string_view o) const noexcept { return view() == o; }
  auto operator<=>(std::string_view o) const noexcept { return view() <=> o; }

 private:
  static constexpr size_t kSize = 24;
  static constexpr size_t kTag = kSize - 1;     // inline length, or kHeap
  static constexpr size_t kInline = kSize - 1;  // bytes held inside
  static constexpr char kHeap = static_cast<char>(0xFF);

  bool onHeap() const noexcept { return raw_[kTag] == kHeap; }
  char* heapPtr() const noexcept;
  size_t heapLen() const noexcept;
  void init(std::string_view text);
  void release() noexcept;

  // Inline: the bytes, then the length in the last byte. On the heap: the
  // block's pointer and the length in the first 16 bytes (copied in and
  // out, never read through a union), kHeap in the last byte.
  alignas(8) char raw_[kSize];
};

static_assert(sizeof(Ident) == 24);

std::ostream& operator<<(std::ostream& os, const Ident& id);

}  // namespace zendry::proto
