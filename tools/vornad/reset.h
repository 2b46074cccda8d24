// Resetting the connection a request came on, for the --reset fault: the
// client sees its connection reset before the first byte of a reply, as when
// a server or a proxy in front of it falls over mid-request.
#pragma once

namespace httplib {
struct Request;
}

namespace zendry::vornad {

// Resets the connection of `req` (the server then writes its reply into
// nothing and closes it). False when the connection cannot be found or
// this platform cannot reset one; nothing has happened then.
bool ResetConnection(const httplib::Request& req);

}  // namespace zendry::vornad
