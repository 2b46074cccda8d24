#include "sync/proto/proto.h"

#include <cerrno>

namespace zendry::proto {

const Error ErrNoSuchEntry = Error::Sys(ENOENT);
const Error ErrEntryExists = Error::New("file exists");

}  // namespace zendry::proto
