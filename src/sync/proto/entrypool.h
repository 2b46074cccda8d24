// Entries of one large listing made in blocks. A listing of a million files
// made of one shared allocation per entry spends most of its time in the
// allocator and a control block on every entry; a pool instead places its
// entries side by side in chunks, and the references it hands out all
// share the pool's single reference count (aliasing shared pointers). The
// pool's memory is released when the pool and the last reference to any of
// its entries are gone.
//
// Filling: Add() entries and fill them in; an entry may be changed or
// dropped (Drop) until it is shared by Ref. Entries are never moved, so a
// view of an entry's key stays valid while the pool lives. Not safe for
// concurrent use while filling; the references may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/proto/proto.h"

namespace zendry::proto {

class EntryPool {
 public:
  EntryPool();

  // A new empty entry; its index is Size() - 1 before the call returns.
  Entry& Add();
  // A new entry of key `key`, its bytes allocated to their exact length
  // (a string grown by assignment takes up to twice that).
  Entry& Add(std::string_view key);
  // A new copy of `e`, its key allocated as by Add(key).
  Entry& Add(const Entry& e);
  // The entry at `index` (0 <= index < Size()).
  Entry& At(size_t index) { return chunks_->at(index); }
  size_t Size() const { return chunks_->size; }

  // A reference to the entry at `index` sharing the pool's count.
  EntryRef Ref(size_t index) const { return EntryRef(chunks_, &chunks_->at(index)); }

  // Marks the entry at `index` as dropped: List leaves it out, and its key
  // and identity are freed. Its slot is not reused.
  void Drop(size_t index);

  // References to every entry not dropped, in the order they were added.
  EntryList List() const;

 private:
  // Entries in chunks of a fixed size, so that growing never moves one.
  struct Chunks {
    static constexpr size_t kChunk = 1024;
    std::vector<std::unique_ptr<Entry[]>> blocks;
    std::vector<bool> dropped;
    size_t size = 0;
    Entry& at(size_t i) { return blocks[i / kChunk][i % kChunk]; }
  };
  std::shared_ptr<Chunks> chunks_;
  size_t live_ = 0;
};

}  // namespace zendry::proto
