// The HTML page of a run's report, the report format "html". Programs enter
// it with Register before they ask reportor::New for that format, as they
// enter storages with stg::RegisterBuiltins.
// Every inserted value (file keys, messages, error texts) is escaped for
// HTML, so a name like "<script>" shows as text.
#pragma once

#include "reportor/reportor.h"

namespace zendry::reportor::html {

// The page for the state of a run. Fails only when the template
// cannot be parsed or expanded.
[[nodiscard]] GenResult Gen(const RunReport& data);

// Enters Gen as the generator of "html". Idempotent and safe to call from
// several threads at once.
void Register();

}  // namespace zendry::reportor::html
