/*
 * Hands out entries from fixed blocks of Chunks::kChunk held behind one shared pointer, so Ref can
 * alias it. Drop marks a slot and empties it without reusing it, and List skips marked slots.
 */
#include "sync/proto/entrypool.h"

namespace zendry::proto {

EntryPool::EntryPool() : chunks_(std::make_shared<Chunks>()) {}

Entry& EntryPool::Add() {
  Chunks& c = *chunks_;
  // A block is allocated when size is 0, 1024, 2048 and so on; index 1500 then lives in block 1 at
  // slot 476.
  if (c.size % Chunks::kChunk == 0) {
    // make_unique_for_overwrite would leave the members unconstructed;
    // entries need their strings built.
    c.blocks.push_back(std::make_unique<Entry[]>(Chunks::kChunk));
  }
  c.dropped.push_back(false);
  ++live_;
  return c.at(c.size++);
}

Entry& EntryPool::Add(std::string_view key) {
  Entry& e = Add();
  e.Key = std::string(key);
  return e;
}

Entry& EntryPool::Add(const Entry& e) {
  Entry& c = Add(e.Key);
  c.Fsize = e.Fsize;
  c.EditTime = e.EditTime;
  c.Ino = e.Ino;
  c.Mode = e.Mode;
  return c;
}

void EntryPool::Drop(size_t index) {
  // A second Drop of the same index returns here, so live_ falls only once.
  if (chunks_->dropped[index]) return;
  chunks_->dropped[index] = true;
  --live_;
  Entry& e = At(index);
  e = Entry{};
  e.Key.shrink_to_fit();
}

EntryList EntryPool::List() const {
  EntryList out;
  out.reserve(live_);
  for (size_t i = 0; i < chunks_->size; ++i) {
    if (!chunks_->dropped[i]) out.push_back(Ref(i));
  }
  return out;
}

}  // namespace zendry::proto
