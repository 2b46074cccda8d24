// Registration of every built-in storage back end in the opener tables of
// module stg. Programs and tests that open storages by address call
// RegisterBuiltins once before the first OpenSource/OpenDest.
#pragma once

namespace zendry::stg {

// Enters the openers of every built-in back end (the local folder for the
// bare-path scheme and "local"; further back ends as they are added).
// Idempotent and safe to call from several threads at once: the first call
// registers, later calls return at once.
void RegisterBuiltins();

}  // namespace zendry::stg
