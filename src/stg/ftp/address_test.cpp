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
      {"ipv6 host", "ftp://u:p@[::1]:2121/d", "u", "p", "[::1]:2121", "/d"},
      {"escaped ; and @ in the path", "ftp://u:p%3Bq@h/a%40b", "u", "p;q", "h:21", "/a@b"},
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
  for (const char* in : {"FTP://host", "http://host/", "ftp:/host", "", "local:base=x", "ftpes://h/"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Parse(in).err, Error::Sys(EINVAL));
  }
}

TEST(Parse, MalformedEscapes) {
  {
    ParseResult r = Parse("ftp://h/a%zz");
    ASSERT_NE(r.err.As<url::EscapeError>(), nullptr) << r.err.Text();
    EXPECT_EQ(r.err.As<url::EscapeError>()->Piece(), "%zz");
  }
  {
    // The user is checked before the password, the password before the path.
    ParseResult r = Parse("ftp://u%g:p%h@h/%i");
    EXPECT_EQ(r.err.Text(), "invalid URL escape in user name (a \"%\" must be %25)");
    r = Parse("ftp://u:p%h@h/%i");
    EXPECT_EQ(r.err.Text(), "invalid URL escape in password (a \"%\" must be %25)");
  }
}

// A user name or password written without the escapes it needs is refused,
// and no error shows a piece of it (nor of the user name).
TEST(Parse, MisEscapedUserInformationNeverShows) {
  struct Case {
    const char* name;
    const char* in;
  };
  const Case cases[] = {
      {"slash in the password", "ftp://bob:Tr0ub/le@host/dir"},
      {"slash in a password of digits", "ftp://bob:1234/5678@host/"},
      {"at sign in the password", "ftp://bob:Tr0ub@le@host/"},
      {"semicolon in the password", "ftp://bob:Tr0ub;le@host/"},
      {"cut at a semicolon by the address list", "ftp://bob:Tr0ub"},
      {"cut after digits", "ftp://bob:123456/"},
      {"bad escape in the user", "ftp://b%zob:Tr0ub@host/"},
      {"bad escape in the password", "ftp://bob:Tr0%u@host/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = Parse(c.in);
    ASSERT_TRUE(r.err);
    for (const char* piece : {"bob", "b%zo", "Tr0", "%u", "le", "1234", "5678", "123456"}) {
      EXPECT_EQ(r.err.Text().find(piece), std::string::npos) << r.err.Text();
    }
  }
}

TEST(Parse, Options) {
  struct Case {
    const char* in;
    bool active;
    Tls tls;
    const char* host;
    const char* path;
    const char* pass;
  };
  const Case cases[] = {
      {"ftp://h/d?mode=active", true, Tls::kNone, "h:21", "/d", "anonymous"},
      {"ftp://h?mode=passive", false, Tls::kNone, "h:21", "/", "anonymous"},
      {"ftp://u:p?w@h:2121/d?tls=explicit&mode=active", true, Tls::kExplicit, "h:2121", "/d", "p?w"},
      {"ftps://u:p@h/d", false, Tls::kImplicit, "h:990", "/d", "p"},
      {"ftps://h:2990/d?mode=active", true, Tls::kImplicit, "h:2990", "/d", "anonymous"},
      {"ftp://h/a%3Fb", false, Tls::kNone, "h:21", "/a?b", "anonymous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ParseResult r = Parse(c.in);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.active, c.active);
    EXPECT_EQ(r.tls, c.tls);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.pass, c.pass);
  }
  // A misspelt option must not leave a transfer in clear text or passive.
  for (const char* in : {"ftp://h/d?mode=actve", "ftp://h/d?tsl=explicit", "ftp://h/d?tls=none",
                         "ftps://h/d?tls=explicit", "ftp://h/d?tls"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Parse(in).err.Code(), EINVAL);
  }
}

TEST(Parse, HostAndPortMustBeOnes) {
  for (const char* in : {"ftp://host:ftp/", "ftp://host:0/", "ftp://host:70000/", "ftp://:21/", "ftp://ho st/",
                         "ftp://h:/", "ftp://[::1/"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Parse(in).err.Code(), EINVAL);
  }
}

}  // namespace
}  // namespace zendry::ftp
