#include "base/ioutil/ioutil.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/env/env.h"

namespace zendry::ioutil {

LinesResult ReadLines(io::Reader& f, int lineLenMax) {
  const size_t bufSize = lineLenMax < 1 ? 4096 : static_cast<size_t>(std::max(lineLenMax, 16));
  LinesResult res;
  std::string line;  // the current line, line end included once found
  char chunk[4096];
  for (;;) {
    io::ReadResult r = f.Read(chunk, sizeof chunk);
    for (size_t i = 0; i < r.n; ++i) {
      line += chunk[i];
      if (chunk[i] == '\n') {
        // The line and its line end had to fit in the buffer.
        if (line.size() > bufSize) return {{}, Error::New("Line length Exceeded")};
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        res.lines.push_back(std::move(line));
        line.clear();
      } else if (line.size() >= bufSize) {
        // A full buffer without a line end: too long whatever follows.
        return {{}, Error::New("Line length Exceeded")};
      }
    }
    if (r.err == io::ErrEOF) break;
    if (r.err) return {{}, r.err};
  }
  if (!line.empty()) res.lines.push_back(std::move(line));
  return res;
}

LinesResult ReadFileLines(const std::string& fname, int lineLenMax) {
  // The file layer opens regular files only, and never waits on a FIFO.
  std::unique_ptr<env::ReadableFile> f;
  if (Error err = env::Env::Default()->NewReadableFile(fname, &f)) {
    return {{}, Error::Sys(err.Code(), "open " + fname)};
  }
  LinesResult res = ReadLines(*f, lineLenMax);
  (void)f->Close();  // read-only: nothing can be lost at close
  return res;
}

}  // namespace zendry::ioutil
