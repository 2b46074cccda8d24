// The HTML page of a run's report, the report format "html". Programs enter
// it with Register before they ask reportor::New for that format, as they
// enter storages with stg::RegisterBuiltins.
// Every inserted value (file keys, messages, error texts) is escaped for
// HTML, so a name like "<script>" shows as text, and its control bytes and
// bytes that are not UTF-8 are escaped as in the log (log::Quote), so the
// page is valid UTF-8 whatever the names.
#pragma once

#include "reportor/reportor.h"

namespace zendry::reportor::html {

// The page: a summary (source, destination, start and end time, duration,
// counts, and files, bytes and failures per kind), then the failures section
// (only when there are failures), then the Put, Move and Delete sections. A
// section of more than 200 rows starts folded. Stateless; safe to use from
// several threads at once.
class Page final : public Generator {
 public:
  // Appends the row's <tr> line. Fails only when the templates cannot be
  // parsed or expanded.
  Error FormatRow(Kind kind, const ItemEx& row, std::string* out) const override;
  // Writes the page to `out`, the rows of each section taken from `rows`.
  // Returns `out`'s or `rows`'s error unchanged, or an error of its own when
  // the templates cannot be parsed or expanded.
  Error WritePage(const RunSummary& run, const RowCopier& rows, io::Writer* out) const override;
};

// Enters a Page as the generator of "html". Idempotent and safe to call from
// several threads at once.
void Register();

}  // namespace zendry::reportor::html
