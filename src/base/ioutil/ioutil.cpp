#include "base/ioutil/ioutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zendry::ioutil {
namespace {

// Reads from a descriptor it owns, closing it when destroyed.
class FdReader final : public io::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  io::ReadResult Read(char* buf, size_t len) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, len);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, io::ErrEOF};
      const int code = errno;
      if (code != EINTR) return {0, Error::Sys(code, "read " + name_)};
    }
  }
  void SetName(std::string name) { name_ = std::move(name); }

 private:
  const int fd_;
  std::string name_;
};

}  // namespace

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
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(fname.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    return {{}, Error::Sys(code, "open " + fname)};
  }
  FdReader reader(fd);
  reader.SetName(fname);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    return {{}, Error::Sys(code, "stat " + fname)};
  }
  if (!S_ISREG(st.st_mode)) return {{}, Error::Sys(EINVAL, "open " + fname)};
  return ReadLines(reader, lineLenMax);
}

}  // namespace zendry::ioutil
