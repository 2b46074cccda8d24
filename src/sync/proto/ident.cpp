/*
 * Stores up to kInline bytes inside raw_ with the length in the tag byte, or else an exact-length
 * heap block whose pointer and length are copied into the first bytes, with kHeap as the tag.
 * Moves copy the raw bytes and leave the source with tag 0, so only one owner frees the block.
 */
#include "sync/proto/ident.h"

#include <cstring>
#include <ostream>

namespace zendry::proto {

char* Ident::heapPtr() const noexcept {
  char* p;
  std::memcpy(&p, raw_, sizeof p);
  return p;
}

size_t Ident::heapLen() const noexcept {
  size_t n;
  std::memcpy(&n, raw_ + sizeof(char*), sizeof n);
  return n;
}

void Ident::init(std::string_view text) {
  // An inline length is at most 23, so the tag can never equal kHeap (0xFF as a char).
  if (text.size() <= kInline) {
    std::memcpy(raw_, text.data(), text.size());
    raw_[kTag] = static_cast<char>(text.size());
    return;
  }
  char* p = new char[text.size()];
  std::memcpy(p, text.data(), text.size());
  const size_t n = text.size();
  std::memcpy(raw_, &p, sizeof p);
  std::memcpy(raw_ + sizeof p, &n, sizeof n);
  raw_[kTag] = kHeap;
}

void Ident::release() noexcept {
  if (onHeap()) delete[] heapPtr();
  raw_[kTag] = 0;
}

Ident::Ident(Ident&& o) noexcept {
  std::memcpy(raw_, o.raw_, kSize);
  o.raw_[kTag] = 0;
}

Ident& Ident::operator=(const Ident& o) {
  if (this != &o) assign(o.view());
  return *this;
}

Ident& Ident::operator=(Ident&& o) noexcept {
  if (this != &o) {
    release();
    std::memcpy(raw_, o.raw_, kSize);
    o.raw_[kTag] = 0;
  }
  return *this;
}

Ident& Ident::assign(std::string_view text) {
  // `text` may be a view of this very value: copy before freeing.
  Ident fresh(text);
  *this = std::move(fresh);
  return *this;
}

std::ostream& operator<<(std::ostream& os, const Ident& id) { return os << id.view(); }

}  // namespace zendry::proto
