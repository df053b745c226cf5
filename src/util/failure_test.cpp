#include "util/failure.hpp"

#include <gtest/gtest.h>

namespace {

using bc::Failure;
using bc::Result;

Result<int> parse_port(std::string_view text) {
    if (text.empty()) return bc::fail("empty port");
    if (text == "x") return bc::fail("not a number: {}", text);
    return static_cast<int>(text.size());
}

Result<int> open_socket(std::string_view text) {
    int port = BC_TRY(parse_port(text).context("failed to read port"));
    return port * 10;
}

Result<void> check(bool ok) {
    if (!ok) return bc::fail("check failed");
    return {};
}

Result<std::string> run(bool ok) {
    BC_TRY(check(ok));
    return std::string("ran");
}

TEST(Failure, ContextChainRendersOutermostFirst) {
    auto r = std::move(open_socket("")).context("failed to start bridge");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "failed to start bridge: failed to read port: empty port");
    EXPECT_EQ(r.error().message(), "empty port");
    ASSERT_EQ(r.error().contexts().size(), 2u);
    EXPECT_EQ(r.error().contexts().front(), "failed to start bridge");
    EXPECT_EQ(fmt::format("{}", r.error()), r.error().to_string());
}

TEST(Failure, TryPassesValuesAndVoid) {
    EXPECT_EQ(open_socket("abc").value(), 30);
    EXPECT_EQ(open_socket("x").error().to_string(), "failed to read port: not a number: x");
    EXPECT_EQ(run(true).value(), "ran");
    EXPECT_EQ(run(false).error().to_string(), "check failed");
    // Context on a success leaves the value alone.
    EXPECT_EQ(std::move(open_socket("ab")).context("unused").value(), 20);
}

TEST(Failure, MustYieldsTheValueOrAbortsWithTheFailure) {
    EXPECT_EQ(BC_MUST(open_socket("ab")), 20);
    BC_MUST(check(true));
    EXPECT_DEATH(BC_MUST(open_socket("x")),
                 "BC_MUST failed at .*failure_test\\.cpp:[0-9]+: open_socket\\(\"x\"\\): "
                 "failed to read port: not a number: x");
    EXPECT_DEATH(BC_MUST(check(false)), "BC_MUST failed at .*: check\\(false\\): check failed");
}

}  // namespace
