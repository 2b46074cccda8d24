/*
 * Checks the built-in hosts and empty keys, then that setters drop a trailing '/' and that an
 * empty host restores the default.
 */
#include "api/conf/conf.h"

#include <gtest/gtest.h>


namespace zendry::conf {
namespace {

TEST(ConfTest, DefaultsAndSetters) {
  EXPECT_EQ(UP_HOST(), "https://up.vorna.example");
  EXPECT_EQ(RS_HOST(), "https://rs.vorna.example");
  EXPECT_EQ(ACCESS_KEY(), "");
  EXPECT_EQ(SECRET_KEY(), "");

  // The trailing '/' is gone when read back.
  SetUpHost("http://127.0.0.1:8080/");
  SetRsHost("http://127.0.0.1:9090");
  EXPECT_EQ(UP_HOST(), "http://127.0.0.1:8080");
  EXPECT_EQ(RS_HOST(), "http://127.0.0.1:9090");
  SetUpHost("");
  SetRsHost("");
  EXPECT_EQ(UP_HOST(), kDefaultUpHost);
  EXPECT_EQ(RS_HOST(), kDefaultRsHost);
}

}  // namespace
}  // namespace zendry::conf
