// The listing of a pass over the whole source, reduced to what differs
// from the base. A file whose entry equals the base's entry of the same key
// (size, edit time and identity alike) is left out on both sides as the
// listing meets it: such a pair is one the diffs would take as unchanged
// (the identity diff pairs a key with itself first), and taking it out
// changes nothing they find for the others. A pass over a large tree with a
// few changes then holds the base and the changes, not a second copy of the
// tree, and diffs the changes alone.
#pragma once

#include "sync/proto/proto.h"
#include "sync/sync.h"

namespace zendry::sync {

// Lists `src` whole (Source::ListAllExcept) as a PartListing whose part is
// everything that differs from `base`: `listed` holds the listed entries
// without an equal in the base, `base` the base's entries without an equal
// in the listing, and takenElsewhere answers for the keys of the whole base.
// `base` is read, not reordered, and must outlive the result. A base entry
// whose key the base holds twice is never left out. Errors are the
// source's.
PartListing ListChanged(proto::Source& src, const proto::EntryList& base);

// The diffs of a part's entries now and as last recorded: renames by
// identity first when `identities` (the source's listings carry identities
// that survive renames), then edits, new and gone files by key. Takes the
// part's lists and its takenElsewhere.
Diff DiffPart(PartListing& part, bool identities);

}  // namespace zendry::sync
