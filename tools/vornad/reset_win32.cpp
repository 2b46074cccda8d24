#include "vornad/reset.h"

namespace zendry::vornad {

// The server's sockets cannot be found from a handler here; the fault
// answers 503 instead (the caller says so in its log).
bool ResetConnection(const httplib::Request&) { return false; }

}  // namespace zendry::vornad
