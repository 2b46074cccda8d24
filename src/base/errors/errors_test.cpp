/*
 * Tests error chains and Error values. Chains are built with Info and Detail, and their logged
 * text is caught by pointing the process-wide logger at a string for one test through StdCapture.
 * Table cases check Method, the text forms of Cmd operands, equality rules and the system codes
 * carried through chains.
 */
#include "base/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/log/log.h"

namespace zendry::errors {
namespace {

// Points the process-wide logger at a string for one test.
class StdCapture {
 public:
  // The output and flags are process-wide, so the capture lasts until the destructor puts back
  // descriptor 2 and FlagStd.
  explicit StdCapture(int flag) {
    log::SetOutput(out_);
    log::Std().SetFlags(flag);
  }
  ~StdCapture() {
    log::Std().SetFlags(log::FlagStd);
    log::SetOutput(std::make_shared<io::FdWriter>(2));
  }
  const std::string& str() const { return out_->str(); }

 private:
  std::shared_ptr<io::StringWriter> out_ = std::make_shared<io::StringWriter>();
};

Error ListAll(Error root) { return Info(root, "sync.Run: src.ListAll failed")->Detail(root); }

TEST(ErrorChain, WarnWritesTheChainFromTopToRoot) {
  StdCapture cap(log::FlagLevel | log::FlagShortFile);
  const Error root = New("T");
  const Error err = ListAll(root);
  // Warn's default SourceLocation::current() is taken at the call site, so the header names the
  // line of the Warn call, the next one.
  const int line = __LINE__ + 1;
  auto top = Info(err, "travix.Run failed")->Detail(err)->Warn();
  // Lines run top link first, then ListAll's link, then the root T.
  EXPECT_EQ(cap.str(), "[WARN]errors_test.cpp:" + std::to_string(line) +
                           ": travix.Run failed:\n"
                           " ==> T ~ travix.Run failed\n"
                           " ==> T ~ sync.Run: src.ListAll failed\n"
                           " ==> T\n");
  // Err is the root object itself even two links up, and the chain's text is the root's text.
  EXPECT_EQ(top->Err, root);
  EXPECT_EQ(Error(top).Text(), "T");
}

TEST(ErrorChain, LinkWithoutStepOperands) {
  StdCapture cap(log::FlagLevel);
  const Error cause = New("disk full");
  // Info with no operands leaves Cmd empty, so Method has nothing and no "failed:" header is
  // written.
  Info(New("Put a.txt failed"))->Detail(cause)->Warn();
  EXPECT_EQ(cap.str(), "[WARN] ==> Put a.txt failed ~ \n ==> disk full\n");
  EXPECT_EQ(Info(New("m"))->ErrorDetail(), " ==> m ~ \n");
}

TEST(ErrorChain, LogLevelsAndRequestId) {
  StdCapture cap(log::FlagLevel);
  auto link = Info(New("x"), "a.B failed");
  // A non-empty request id is printed in brackets before the level tag.
  link->LogWarn("r1");
  link->LogError("r2");
  link->Log(log::LevelInfo, "");
  link->Log(log::LevelDebug, "r3");  // below the logger's level: nothing
  EXPECT_EQ(cap.str(),
            "[r1][WARN]a.B failed:\n ==> x ~ a.B failed\n"
            "[r2][ERROR]a.B failed:\n ==> x ~ a.B failed\n"
            "[INFO]a.B failed:\n ==> x ~ a.B failed\n");
}

TEST(ErrorChain, InfoDoesNotNest) {
  const Error root = Error::Sys(ENOENT);
  const Error one = Info(root, "a failed")->Detail(root);
  // Info on a link takes that link's Err, so every level points at the same root object instead of
  // nesting links in Err.
  const Error two = Info(one, "b failed", 1)->Detail(one);
  const auto three = Info(two, "c failed");
  EXPECT_EQ(three->Err, root);
  EXPECT_EQ(three->Err.Get(), root.Get());
  EXPECT_EQ(two.As<ErrorInfo>()->Err.Get(), root.Get());
  // Info leaves Why empty until Detail is called.
  EXPECT_FALSE(three->Why);
  EXPECT_EQ(Error(three->Detail(two)).Text(), "No such file or directory");
  // The last line is the root's plain Detail, which has no newline.
  EXPECT_EQ(three->ErrorDetail(),
            " ==> No such file or directory ~ c failed\n"
            " ==> No such file or directory ~ b failed 1\n"
            " ==> No such file or directory ~ a failed\n"
            " ==> No such file or directory");
}

TEST(ErrorChain, CmdOperandsInTheirTextForms) {
  const Error root = New("r");
  auto link = Info(root, "Parse struct field:", "Threshold", 42, int64_t{-7}, true, 1.5,
                   New("inner"), Error());
  // Each operand becomes a Value printed in its text form, separated by spaces; an empty Error
  // prints as <nil>.
  EXPECT_EQ(link->ErrorDetail(), " ==> r ~ Parse struct field: Threshold 42 -7 true 1.5 inner <nil>\n");
}

TEST(ErrorChain, Method) {
  struct Case {
    const char* name;
    std::vector<Value> cmd;
    std::string method;
    bool ok;
  };
  // Method cuts only at a space at index 2 or later. An empty first text still counts as a method,
  // while a non-text first operand or an empty Cmd gives false.
  const Case cases[] = {
      {"cut at first space", {"ab c d"}, "ab", true},
      {"space at position 1 keeps the text", {"a b"}, "a b", true},
      {"space at position 0 keeps the text", {" ab"}, " ab", true},
      {"cut at position 2", {"abc: x"}, "abc:", true},
      {"no space", {"travix.Run"}, "travix.Run", true},
      {"empty text", {""}, "", true},
      {"later operands ignored", {"x.Y failed", 1, 2}, "x.Y", true},
      {"number first", {5, "a b"}, "", false},
      {"error first", {New("a b")}, "", false},
      {"no cmd", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = InfoList(New("e"), c.cmd);
    auto [method, ok] = link->Method();
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      // When ok, LogMessage must be exactly the header plus ErrorDetail, with nothing else added.
      EXPECT_EQ(link->LogMessage(), c.method + " failed:\n" + link->ErrorDetail());
    } else {
      EXPECT_EQ(link->LogMessage(), link->ErrorDetail());
    }
  }
}

TEST(ErrorChain, DetailOfAnyError) {
  EXPECT_EQ(Detail(New("plain")), " ==> plain");
  EXPECT_EQ(Detail(Error::Sys(EACCES, "open /x")), " ==> open /x: Permission denied");
  const Error link = Info(New("root"), "s failed");
  EXPECT_EQ(Detail(link), " ==> root ~ s failed\n");
}

TEST(ErrorValue, Equality) {
  const Error enoent = Error::Sys(ENOENT);
  const Error sentinel = New("x");
  struct Case {
    const char* name;
    Error a, b;
    bool equal;
  };
  const Case cases[] = {
      {"no error equals no error", Error(), Error(), true},
      {"no error vs error", Error(), sentinel, false},
      {"bare sys codes equal by code", Error::Sys(ENOENT), Error::Sys(ENOENT), true},
      {"bare sys, different codes", Error::Sys(ENOENT), Error::Sys(EEXIST), false},
      {"errno read at the call", (errno = ENOENT, Error::Errno()), enoent, true},
      {"sys with context not equal to bare", Error::Sys(ENOENT, "open /a"), enoent, false},
      {"sys with same context still by identity", Error::Sys(ENOENT, "open /a"),
       Error::Sys(ENOENT, "open /a"), false},
      {"sentinel equals its copy", sentinel, Error(sentinel), true},
      {"same text, different sentinels", New("x"), New("x"), false},
      {"chain is not its root", Info(enoent, "a failed")->Detail(enoent), enoent, false},
      {"text error vs sys", New("No such file or directory"), enoent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both orders and != are checked so that equality stays symmetric and != stays its negation.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(ErrorValue, TextsAndCodes) {
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
  EXPECT_EQ(Error().Code(), 0);
  EXPECT_EQ(Error::Sys(ENOENT).Text(), "No such file or directory");
  EXPECT_EQ(Error::Sys(ENOENT).Code(), ENOENT);
  const Error ctx = Error::Sys(ENOENT, "open /a/b");
  EXPECT_EQ(ctx.Text(), "open /a/b: No such file or directory");
  EXPECT_EQ(ctx.Code(), ENOENT);
  errno = EACCES;
  EXPECT_EQ(Error::Errno("mkdir /x").Text(), "mkdir /x: Permission denied");
  EXPECT_EQ(New("plain").Code(), 0);
  // A chain carries its root's code, so callers can test Code() through it.
  const Error chain = Info(Error::Sys(EEXIST), "a failed");
  EXPECT_EQ(chain.Code(), EEXIST);
  EXPECT_NE(chain.As<ErrorInfo>(), nullptr);
  EXPECT_EQ(New("x").As<ErrorInfo>(), nullptr);
}

}  // namespace
}  // namespace zendry::errors
