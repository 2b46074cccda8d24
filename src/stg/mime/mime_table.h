// The general extension-to-type list behind module mime (generated into
// mime_table.cpp by gen_mime_table.py). Rows are sorted by extension in byte
// order; extensions are lower case and begin with ".".
#pragma once

#include <cstddef>

namespace zendry::mime {

struct MimeRow {
  const char* ext;
  const char* type;
};

extern const MimeRow kMimeRows[];
extern const size_t kMimeRowCount;

}  // namespace zendry::mime
