/*
 * Checks install and run with lambdas in place of a database. The fixture clears the process-wide
 * slot before and after each test, since a function left behind could still refer to a finished
 * test's locals. One test follows the arguments and each kind of answer through run; the other
 * holds a call inside the function on a second thread while the test thread installs a
 * replacement.
 */
#include "plugins/notifications/kinds/query/query.hpp"

#include <atomic>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "util/json.hpp"

namespace bc::plugins::notifications::kinds::query {
namespace {

class KindsQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        install({});
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
    }
    void TearDown() override { install({}); }

    std::optional<platform::shell::App> m_app;
};

TEST_F(KindsQueryTest, NothingInstalledAnswersNoneAndAnInstalledFunctionGetsTheCallAsGiven) {
    EXPECT_FALSE(run(m_app->handle(), "SELECT 1", {}).has_value());

    std::string seen;
    install([&seen](const platform::shell::AppHandle&, std::string_view sql,
                    const Params& params) -> std::optional<Result<Rows>> {
        seen = std::string(sql) + " " + json::dump(Json(params));
        // The function's own none reaches the caller of run looking the same as an empty slot.
        if (params.empty()) return std::nullopt;
        if (params[0] == Json("bad")) return Result<Rows>(fail("relation \"x\" does not exist"));
        return Result<Rows>(Rows{Json{{"n", 1}}});
    });
    auto rows = run(m_app->handle(), "SELECT $1", {Json("a"), Json(2)});
    EXPECT_EQ(seen, R"(SELECT $1 ["a",2])");
    // The outer optional says whether there was anything to ask, the inner Result whether the
    // query worked; both must hold before the double dereference below.
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ(**rows, (Rows{Json{{"n", 1}}}));
    auto failed = run(m_app->handle(), "SELECT $1", {Json("bad")});
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().to_string(), "relation \"x\" does not exist");
    EXPECT_FALSE(run(m_app->handle(), "SELECT 1", {}).has_value()) << "the function's own none";

    install({});
    EXPECT_FALSE(run(m_app->handle(), "SELECT $1", {Json("a")}).has_value());
}

TEST_F(KindsQueryTest, ASlowQueryDoesNotHoldUpAnInstall) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    install([&entered, released](const platform::shell::AppHandle&, std::string_view,
                                 const Params&) -> std::optional<Result<Rows>> {
        entered.set_value();
        released.wait();
        return Result<Rows>(Rows{});
    });
    auto slow = std::async(std::launch::async, [this] { return run(m_app->handle(), "SELECT 1", {}); });
    // Once the lambda is entered, run has already copied the first function. Installing sooner
    // could let the slow call pick up the second one instead.
    entered.get_future().wait();
    install([](const platform::shell::AppHandle&, std::string_view, const Params&) -> std::optional<Result<Rows>> {
        return Result<Rows>(Rows{Json{{"second", true}}});
    });
    auto second = run(m_app->handle(), "SELECT 1", {});
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, (Rows{Json{{"second", true}}}));
    // Only now can the first call return, so the install and the second run above finished while
    // it was still blocked.
    release.set_value();
    auto first = slow.get();
    ASSERT_TRUE(first && *first) << "the replaced function finishes its call";
    EXPECT_TRUE((*first)->empty());
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::query
