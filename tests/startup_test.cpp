// The token and the start URL that start-up publishes.
#include <gtest/gtest.h>

#include <string>

#include "startup.hpp"

namespace pv {
namespace {

TEST(Startup, TokenIs48LowerHexAndFresh) {
  std::string a = randomToken(), b = randomToken();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(startURL(5123, a), "http://127.0.0.1:5123/?token=" + a);
}

}  // namespace
}  // namespace pv
