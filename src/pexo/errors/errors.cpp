/*
 * Defines the checksum sentinel and a map from error text to shared error values, built once; New
 * looks a text up there before making a fresh error.
 */
#include "pexo/errors/errors.h"

#include <cerrno>

#include "base/io/io.h"

namespace zendry::pexo::errors {

const Error ErrUnmatchedChecksum = Error::New("unmatched checksum");

const std::unordered_map<std::string, Error>& g_errtbl() {
  // A function-local static is built on the first call, thread safe since C++11, so the io
  // sentinels it copies already exist by then.
  static const std::unordered_map<std::string, Error> table = [] {
    std::unordered_map<std::string, Error> t;
    const Error all[] = {
        io::ErrEOF,           io::ErrUnexpectedEOF, io::ErrShortWrite, io::ErrShortBuffer,
        io::ErrClosedPipe,    ErrUnmatchedChecksum, Error::Sys(EACCES), Error::Sys(EEXIST),
        Error::Sys(ENOENT),   Error::Sys(EINVAL),   Error::Sys(ENOTDIR), Error::Sys(ENFILE),
        Error::Sys(EIO),      Error::Sys(ENOSPC),
    };
    // emplace keeps the first entry for a text, so errors with equal texts leave only the earlier
    // one in the table.
    for (const Error& e : all) t.emplace(e.Text(), e);
    return t;
  }();
  return table;
}

Error New(const std::string& text) {
  const auto& table = g_errtbl();
  if (auto it = table.find(text); it != table.end()) return it->second;
  return Error::New(text);
}

}  // namespace zendry::pexo::errors
