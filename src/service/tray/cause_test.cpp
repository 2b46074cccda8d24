/*
 * Tests the few words Cause gives for errors built the way the sync run builds them, the same
 * words found in logged text by CauseOfText, and how RunFailure combines a cause with the count of
 * failed items.
 */
#include "service/tray/cause.h"

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/rpc/rpc.h"
#include "base/errors/errors.h"
#include "service/tray/syncstate.h"
#include "stg/ftp/client.h"

namespace zendry::tray {
namespace {

// A chain as the sync run builds it: `root` under two steps.
Error Chained(const Error& root) {
  // Inner step: a message and a file argument, with the root as its detail.
  Error step = errors::Info(root, "stg.Put", "a.txt")->Detail(root);
  // Outer step: a message only, with the inner step as its detail.
  return errors::Info(root, "sync.Run: dest.Put failed")->Detail(step);
}

// A server reply error whose status Cause maps: 401 is the account, 403 is denied, 500 to 599 is a
// server error, and any other status gives no words.
Error Reply(int status) {
  auto e = std::make_shared<rpc::ErrorInfo>();
  e->Code = status;
  e->Err = "whatever the server says";
  return e;
}

TEST(Cause, TellsTheKindOfTroubleInAFewWords) {
  struct Case {
    const char* name;
    Error err;
    std::string item;  // the failed file, if any
    std::string want;
  };
  // A bare EACCES with no context, so only the item or a step argument can name it.
  const Error denied = Error::Sys(EACCES);
  // Where a name is needed, the item key wins over any name the error carries; the other cases
  // show contextName dropping the verb ("open /dest/x" gives "/dest/x") and the fallback to the
  // step's argument when the root has no context.
  const Case cases[] = {
      {"refused connection", Error::Sys(ECONNREFUSED, "POST \"http://127.0.0.1:1/\""), "", "cannot reach the server"},
      {"refused, deep in a chain", Chained(Error::Sys(ECONNREFUSED)), "a.txt", "cannot reach the server"},
      {"no such host", Error::Sys(EHOSTUNREACH, "GET \"http://nowhere/\""), "", "cannot reach the server"},
      {"time-out", Error::Sys(ETIMEDOUT, "GET \"http://h/\": no byte in 60 s"), "", "cannot reach the server"},
      {"connection cut", Chained(Error::Sys(ECONNRESET)), "a.txt", "cannot reach the server"},
      {"full disk", Chained(Error::Sys(ENOSPC, "write /dest/a.txt.tmp")), "a.txt", "disk full"},
      {"ftp: storage exceeded", std::make_shared<ftp::ReplyError>(552, "STOR a.txt: 552 quota"), "a.txt",
       "disk full"},
      {"denied, the item named", Chained(denied), "dir/b.txt", "permission denied: dir/b.txt"},
      {"denied, the error's own path", Error::Sys(EACCES, "open /dest/x"), "", "permission denied: /dest/x"},
      {"denied, the failing step's argument", errors::Info(denied, "read", "/conf/zendry.conf")->Detail(denied), "",
       "permission denied: /conf/zendry.conf"},
      {"denied, no name anywhere", denied, "", "permission denied"},
      {"read-only destination", Error::Sys(EROFS, "mkdir /mnt/cd/x"), "", "permission denied: /mnt/cd/x"},
      {"wrong keys", Chained(Reply(401)), "", "the server refused the account"},
      {"ftp login refused", std::make_shared<ftp::ReplyError>(530, "USER u: 530 Login incorrect."), "",
       "the server refused the account"},
      {"server trouble", Reply(503), "a.txt", "server error"},
      {"forbidden by the server", Reply(403), "a.txt", "permission denied: a.txt"},
      {"unknown kind", Error::New("bad token"), "a.txt", ""},
      {"a reply of no known kind", Reply(404), "a.txt", ""},
      {"no error", Error(), "a.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cause(c.err, c.item), c.want);
  }
}

TEST(Cause, FromLoggedTextFindsTheSystemsMessage) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In the mkdir case, the text is cut at the system message, the trailing ": " is dropped, what
  // follows the last ": " is kept ("mkdir /dest/x"), and the verb is removed. The last case holds
  // a 401 but no system message, so it gets no words.
  const Case cases[] = {
      {"travix.Run: OpenDest failed: connect 127.0.0.1:2121: " + Error::Sys(ECONNREFUSED).Text(),
       "cannot reach the server"},
      {"stg.Open: mkdir /dest/x: " + Error::Sys(EACCES).Text(), "permission denied: /dest/x"},
      {Error::Sys(EACCES).Text(), "permission denied"},
      {"sync.Run: flush failed: " + Error::Sys(ENOSPC).Text(), "disk full"},
      {"travix.Run: OpenDest failed vorna:bucket=b: 401 bad token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CauseOfText(c.text), c.want);
  }
}

// In the denied case, the item key names the file, not the temporary path inside the error.
TEST(RunFailure, NamesTheCauseOfTheFirstFailedItem) {
  auto item = [](std::string key, Error err) {
    auto i = std::make_shared<proto::Item>();
    i->Key = std::move(key);
    i->Err = std::move(err);
    return proto::ItemRef(i);
  };
  // The summary's own text never appears when items failed; the first failed item decides the
  // words.
  const Error summary = Error::New("Sync done: 2 file(s) failed");
  struct Case {
    const char* name;
    int failCount;
    Error err;
    proto::ItemRef first;
    std::string want;
  };
  // With failed items, the result is the first item's cause plus the count note, or, when there
  // are no words, the count note with the key and the item's error. With no failed items, the
  // run's error gives the words or else its own line, and a clean run gives "".
  const Case cases[] = {
      {"items that could not reach the server", 2, summary, item("a.txt", Chained(Error::Sys(ECONNREFUSED))),
       "cannot reach the server（2 个文件同步失败）"},
      {"an item denied", 1, summary, item("dir/b.txt", Error::Sys(EACCES, "open /dest/dir/b.txt.tmp")),
       "permission denied: dir/b.txt（1 个文件同步失败）"},
      {"an item failing in a way without words", 2, summary, item("a.txt", Error::New("bad token")),
       "2 个文件同步失败，第一个：a.txt: bad token"},
      {"the run as a whole", 0, Chained(Error::Sys(ENOSPC)), nullptr, "disk full"},
      {"the run as a whole, no words", 0,
       errors::Info(Error::New("bad token"), "travix.Run: OpenDest failed")->Detail(Error::New("bad token")), nullptr,
       "travix.Run: OpenDest failed: bad token"},
      {"a clean run", 0, {}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunFailure(c.failCount, c.err, c.first), c.want);
  }
}

}  // namespace
}  // namespace zendry::tray
