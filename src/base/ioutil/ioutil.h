// Line reading for small text files read as bytes (the ignore file).
//
// No shared state; safe to call from several threads on different streams.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::ioutil {

struct LinesResult {
  std::vector<std::string> lines;
  Error err;
};

// Reads `f` to its end and returns its lines without their line ends ("\n" or
// "\r\n"; a lone "\r" stays part of the line). A last line without a line end
// is returned too; an empty stream gives no lines.
//
// A line must fit, with its line end, in a buffer of `lineLenMax` bytes (at
// least 16; 4096 when `lineLenMax` is below 1): with 4096, at most 4095 bytes
// before "\n", 4094 before "\r\n", 4095 for a last line without a line end.
// A longer line fails the whole read with a new error "Line length Exceeded".
// Any other read error is returned unchanged. On error `lines` is empty.
LinesResult ReadLines(io::Reader& f, int lineLenMax);

// Opens the file `fname` through the file layer, reads it with ReadLines and
// closes it on every way out. An open error is Error::Sys(code, "open " +
// fname). Only regular files are read: a folder fails with EISDIR, anything
// else (a FIFO would block for ever) with EINVAL.
LinesResult ReadFileLines(const std::string& fname, int lineLenMax);

}  // namespace zendry::ioutil
