// The HTML page of a run's report, registered as the report format "html".
// Every inserted value (file keys, messages, error texts) is escaped for
// HTML, so a name like "<script>" shows as text.
#pragma once

#include "reportor/reportor.h"

namespace zendry::reportor::html {

// The page for the state of a run. Fails only when the template
// cannot be parsed or expanded.
[[nodiscard]] GenResult Gen(const RunReport& data);

}  // namespace zendry::reportor::html
