#include "plugins/auth/callback_page.hpp"

#include <gtest/gtest.h>

namespace bc::plugins::auth {
namespace {

TEST(CallbackPage, SendsTheTabToTheIssuerAndEscapesIt) {
    EXPECT_EQ(callback_page("https://id.example.org//"),
              "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>addEventListener(\"load\","
              "function(){location.replace(\"https://id.example.org/login/otp/done\")})</script></body></html>");
    const auto page = callback_page("https://id.example.org/a\"</script><b>&x");
    EXPECT_NE(
        page.find(
            R"(location.replace("https://id.example.org/a\"\u003c/script\u003e\u003cb\u003e\u0026x/login/otp/done"))"),
        std::string::npos)
        << page;
    EXPECT_EQ(page.find("</script><b>"), std::string::npos);
}

}  // namespace
}  // namespace bc::plugins::auth
