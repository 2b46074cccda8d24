#include "stg/ftp/address.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "api/url/url.h"

namespace zendry::ftp {
namespace {

TEST(Parse, Forms) {
  struct Case {
    const char* name;
    const char* in;
    const char* user;
    const char* pass;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"bare host is anonymous", "ftp://host", "anonymous", "anonymous", "host:21", "/"},
      {"@ first is anonymous", "ftp://@host:2121/x", "anonymous", "anonymous", "host:2121", "/x"},
      {"user without password", "ftp://u@host", "u", "", "host:21", "/"},
      {"user and port and path", "ftp://backup@host:2121/site/www", "backup", "", "host:2121", "/site/www"},
      {"escaped @ and : in password", "ftp://u:p%40ss%3Aw@host/d", "u", "p@ss:w", "host:21", "/d"},
      {"escaped slash in user", "ftp://a%2Fb:x@host/", "a/b", "x", "host:21", "/"},
      {"plus stays plus", "ftp://us+er:pa+ss@h/a+b", "us+er", "pa+ss", "h:21", "/a+b"},
      {"path is unescaped", "ftp://h:21/my%20docs/x", "anonymous", "anonymous", "h:21", "/my docs/x"},
      {"first @ ends user info", "ftp://u:p@x@h", "u", "p", "x@h:21", "/"},
      {"empty password", "ftp://u:@h", "u", "", "h:21", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = Parse(c.in);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.pass, c.pass);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.path, c.path);
  }
}

TEST(Parse, NotFtpIsInvalidArgument) {
  for (const char* in : {"FTP://host", "http://host/", "ftp:/host", "", "local:base=x"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Parse(in).err, Error::Sys(EINVAL));
  }
}

TEST(Parse, MalformedEscapes) {
  {
    ParseResult r = Parse("ftp://u%4@h/");
    ASSERT_NE(r.err.As<url::EscapeError>(), nullptr) << r.err.Text();
    EXPECT_EQ(r.err.As<url::EscapeError>()->Piece(), "%4");
  }
  {
    ParseResult r = Parse("ftp://h/a%zz");
    ASSERT_NE(r.err.As<url::EscapeError>(), nullptr) << r.err.Text();
    EXPECT_EQ(r.err.As<url::EscapeError>()->Piece(), "%zz");
  }
  {
    // The user is checked before the password, the password before the path.
    ParseResult r = Parse("ftp://u%g:p%h@h/%i");
    ASSERT_NE(r.err.As<url::EscapeError>(), nullptr);
    EXPECT_EQ(r.err.As<url::EscapeError>()->Piece(), "%g");
  }
  {
    // A bad escape in the password fails, and no piece of the password shows.
    ParseResult r = Parse("ftp://u:sEcr%Qt@h/%i");
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("invalid URL escape"), std::string::npos) << r.err.Text();
    EXPECT_EQ(r.err.Text().find("Qt"), std::string::npos) << r.err.Text();
    EXPECT_EQ(r.err.Text().find("sEcr"), std::string::npos) << r.err.Text();
  }
}

}  // namespace
}  // namespace zendry::ftp
