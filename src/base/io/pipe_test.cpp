/*
 * Tests the pipe by writing on a second thread while the test thread reads, since a Write blocks
 * until its bytes are taken or an end closes. The cases cover partial reads of one write, the end
 * a reader sees after each kind of writer close, a reader that closes or is destroyed while a
 * write waits, and use of each end after its own Close.
 */
#include "base/io/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zendry::io {
namespace {

// Makes a single Read call, so it can return fewer than n bytes; the string is cut to what that
// call gave, and any error fails the test.
std::string readN(PipeReader& r, size_t n) {
  std::string out(n, '\0');
  ReadResult res = r.Read(out.data(), n);
  EXPECT_FALSE(res.err) << res.err.Text();
  out.resize(res.n);
  return out;
}

TEST(Pipe, WriteReturnsOnlyWhenEveryByteIsTaken) {
  Pipe p = NewPipe();
  std::atomic<bool> returned{false};
  Error werr;
  std::thread writer([&] {
    werr = p.writer->Write("0123456789");
    returned = true;
  });
  EXPECT_EQ(readN(*p.reader, 4), "0123");
  // Six bytes are still waiting: the write must not have come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  // A Read only reaches the bytes of the write in progress, so asking for 100 still gives the 6
  // left, and taking them releases the writer.
  EXPECT_EQ(readN(*p.reader, 100), "456789");
  writer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(werr);
}

TEST(Pipe, EndsOfTheData) {
  struct Case {
    const char* name;
    Error closeWith;  // none: plain Close
    Error wantRead;
  };
  const Error custom = Error::New("source broke");
  const Case cases[] = {
      {"plain close gives EOF", Error(), ErrEOF},
      {"close with error passes it on", custom, custom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p = NewPipe();
    std::thread writer([&] {
      EXPECT_FALSE(p.writer->Write("abc"));
      p.writer->CloseWithError(c.closeWith);
    });
    EXPECT_EQ(readN(*p.reader, 3), "abc");
    char buf[8];
    // This Read blocks until the writer thread closes its end, then returns that end's close error
    // with no bytes.
    ReadResult res = p.reader->Read(buf, sizeof buf);
    writer.join();
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.err, c.wantRead);
  }
}

TEST(Pipe, ReaderThatStopsEarlyFailsThePendingWrite) {
  Pipe p = NewPipe();
  Error werr;
  std::thread writer([&] { werr = p.writer->Write(std::string(1000, 'x')); });
  EXPECT_EQ(readN(*p.reader, 10), std::string(10, 'x'));
  // 990 bytes are still pending; closing without an error makes the waiting Write fail with
  // ErrClosedPipe.
  p.reader->Close();
  writer.join();
  EXPECT_EQ(werr, ErrClosedPipe);
  // Later writes fail at once instead of blocking.
  EXPECT_EQ(p.writer->Write("more"), ErrClosedPipe);
}

TEST(Pipe, DestroyedReaderReleasesTheWriter) {
  Pipe p = NewPipe();
  Error werr;
  std::thread writer([&] { werr = p.writer->Write("data"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Destroying the reader closes its end, while the shared state lives on through the writer's
  // pointer; a Write that had not yet started waiting fails the same way.
  p.reader.reset();
  writer.join();
  EXPECT_EQ(werr, ErrClosedPipe);
}

TEST(Pipe, ReadAfterOwnCloseAndWriteAfterOwnClose) {
  Pipe p = NewPipe();
  p.reader->Close();
  char buf[4];
  EXPECT_EQ(p.reader->Read(buf, sizeof buf).err, ErrClosedPipe);
  Pipe q = NewPipe();
  q.writer->Close();
  EXPECT_EQ(q.writer->Write("x"), ErrClosedPipe);
  EXPECT_EQ(q.reader->Read(buf, sizeof buf).err, ErrEOF);
}

}  // namespace
}  // namespace zendry::io
