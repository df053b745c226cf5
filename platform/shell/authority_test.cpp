/*
 * Exercises the authority with two kinds of data: a small constexpr table for matching rules, and
 * the application's real tables for starting, waiting and sharing. The matching cases call match()
 * directly, while the others go through Authority and so through its builder thread. Promises hold
 * the producer at a known point where the order of threads matters.
 */
#include "platform/shell/authority.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "context/permissions/permissions.hpp"
#include "platform/shell/app.hpp"
#include "runtime/thread_name.hpp"

namespace bc::platform::shell {
namespace {

using namespace std::chrono_literals;

// A table with what the application's own never holds: a wildcard key, a
// denied key, a remote grant, a webview-label pattern and an undefined scope.
constexpr std::string_view test_set_labels[] = {"main"};
// The only window set, which the grants below name by its index 0.
constexpr WindowSet test_sets[] = {{"primary", test_set_labels}};
constexpr std::string_view test_webviews[] = {"panel-*"};
constexpr CommandGrant test_local[] = {{false, 0, 0, test_set_labels, {}, {}}};
// Scope id 99 is defined nowhere in test_table, so the command is permitted but its scopes cannot
// be collected.
constexpr CommandGrant test_scoped[] = {{true, 99, 0, test_set_labels, {}, {}}};
constexpr CommandGrant test_remote[] = {
    {false, 0, 0, test_set_labels, {}, {GrantOrigin::Kind::Remote, "https://docs.example.com/*"}}};
// Bound to no window set: only the web view's own label can match it.
constexpr CommandGrant test_by_webview[] = {{false, 0, no_window_set, {}, test_webviews, {}}};
constexpr CommandRow test_allowed[] = {
    {"plugin:a|*", test_local},       {"plugin:a|one", test_local},     {"plugin:b|panel", test_by_webview},
    {"plugin:b|remote", test_remote}, {"plugin:b|scoped", test_scoped}, {"plugin:c|gone", test_local},
};
// "plugin:c|gone" is also allowed by its exact key above, so this row shows that a denial wins,
// even one by wildcard.
constexpr CommandRow test_denied[] = {{"plugin:c|*", test_local}};
constexpr CommandPermissionTable test_table{test_allowed, test_denied, {}, {}, false, test_sets, {}, false};
constexpr ManifestTable test_manifests{};

TEST(ShellAuthority, MatchingRulesTheApplicationTableDoesNotUse) {
    // The mask is computed from test_table, as its bits refer to that table's window sets. `panel`
    // has none, which leaves its web view label as the only way in.
    const Caller main{"main", "main", window_set_mask(test_table, "main"), {}};
    const Caller panel{"other", "panel-left", 0, {}};
    const Caller remote_main{
        "main", "main", main.window_sets, {GrantOrigin::Kind::Remote, "https://docs.example.com/a"}};
    const Caller elsewhere{"main", "main", main.window_sets, {GrantOrigin::Kind::Remote, "https://evil.example/a"}};
    struct Case {
        std::string name;
        std::string command;
        Caller caller;
        // How many grants must match; 0 means the call is refused.
        std::size_t grants;
    };
    // "plugin:a|one" collects the grant of its own row and that of "plugin:a|*", hence 2;
    // "plugin:a|two" has no row and gets only the wildcard's. Local and remote grants do not stand
    // in for each other: a remote page fails on a local grant and a local page on a remote one.
    const std::vector<Case> cases = {
        {"key and wildcard both match", "plugin:a|one", main, 2},
        {"wildcard alone", "plugin:a|two", main, 1},
        {"denied by a wildcard key", "plugin:c|gone", main, 0},
        {"webview pattern", "plugin:b|panel", panel, 1},
        {"webview pattern, other label", "plugin:b|panel", main, 0},
        {"remote grant from its pages", "plugin:b|remote", remote_main, 1},
        {"remote grant from other pages", "plugin:b|remote", elsewhere, 0},
        {"remote grant from a local page", "plugin:b|remote", main, 0},
        {"local grant from a remote page", "plugin:a|one", remote_main, 0},
        {"no bar: wildcard key *", "plugin", main, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match(test_table, c.command, c.caller).count, c.grants);
    }

    Authority authority([] { return Result<AuthorityData>(AuthorityData{&test_manifests, &test_table}); });
    const auto found = authority.check("plugin:b|scoped", main);
    // The check passes although the scope is undefined; the fault shows only when the scopes are
    // collected.
    ASSERT_TRUE(found);
    const auto scopes = authority.scopes("plugin:b|scoped", *found);
    ASSERT_FALSE(scopes);
    EXPECT_EQ(scopes.error().to_string(), "missing command scope for key 99");
}

TEST(ShellAuthority, FailuresOfTheBuilder) {
    struct Case {
        std::string name;
        AuthorityProducer producer;
        std::size_t stack;
        std::string error;
    };
    // The three faulty producers share one error text, since callers are not told the cause. The
    // last case uses the real producer, so that only the stack size, 64 TiB, can make it fail.
    const std::vector<Case> cases = {
        {"no producer", {}, authority_builder_stack, "runtime authority has neither resolved data nor a builder"},
        {"failing producer", [] { return Result<AuthorityData>(fail("no tables today")); }, authority_builder_stack,
         "runtime authority builder thread panicked"},
        {"throwing producer", []() -> Result<AuthorityData> { throw std::runtime_error("boom"); },
         authority_builder_stack, "runtime authority builder thread panicked"},
        {"empty data", [] { return Result<AuthorityData>(AuthorityData{}); }, authority_builder_stack,
         "runtime authority builder thread panicked"},
        // More stack than the machine has: the thread cannot be made.
        {"thread refused", context::permission_producer(), std::size_t{1} << 46,
         "failed to spawn runtime authority builder thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Authority authority(c.producer, c.stack);
        const Caller caller{"main", "main", 0, {}};
        // Every use fails alike, and keeps failing.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // In the first round this call starts the builder, if there is one; the five calls
            // after it meet a settled phase and must return the same text.
            const auto check = authority.check("plugin:os|platform", caller);
            ASSERT_FALSE(check);
            EXPECT_EQ(check.error().to_string(), c.error);
            const auto manifest = authority.manifest("fs");
            ASSERT_FALSE(manifest);
            EXPECT_EQ(manifest.error().to_string(), c.error);
            const auto flag = authority.app_commands_checked();
            ASSERT_FALSE(flag);
            EXPECT_EQ(flag.error().to_string(), c.error);
        }
    }
}

TEST(ShellAuthority, BuildStartsTheProducerAndTheFirstCheckWaitsForIt) {
    struct Seen {
        std::promise<void> started;
        std::promise<void> release;
        std::string thread;
        std::size_t stack = 0;
    };
    // Shared with the producer because the builder thread is detached and may still run when a
    // failed assertion ends the test early.
    auto seen = std::make_shared<Seen>();
    // A shared_future can be copied, which std::function demands of the lambda that captures it.
    std::shared_future<void> release = seen->release.get_future().share();
    AppContext context;
    context.authority = [seen, release]() -> Result<AuthorityData> {
        seen->thread = runtime::current_thread_name();
        pthread_attr_t attr;
        // Reads the attributes of the running thread, so the check sees the stack it really got.
        // If the call fails, `stack` stays 0 and the last expectation fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            (void)pthread_attr_getstacksize(&attr, &seen->stack);
            pthread_attr_destroy(&attr);
        }
        // Thread name and stack size are written before this signal, and the test reads them after
        // waiting for it, so these plain fields need no lock.
        seen->started.set_value();
        release.wait();
        return AuthorityData{&context::permission_manifests(), &context::resolved_permissions()};
    };
    Builder builder;
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app) << app.error().to_string();
    // Started by the build, before anything asked.
    ASSERT_EQ(seen->started.get_future().wait_for(10s), std::future_status::ready);

    auto first = std::async(std::launch::async, [&] {
        auto data = app->handle().authority().resolved();
        // A failed resolve becomes 0, so the nonzero check below catches both a failure and a
        // label that no window set holds.
        return data ? window_set_mask(*(*data)->table, "toasts") : WindowSetMask{0};
    });
    // The producer is still held at `release`, so a result within this time would mean that
    // resolved() did not wait.
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
    seen->release.set_value();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    const WindowSetMask mask = first.get();
    EXPECT_NE(mask, 0u);
    // The mask comes from the same resolved table that the check consults.
    const auto found = app->handle().authority().check("plugin:window|set_size", Caller{"toasts", "toasts", mask, {}});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->count, 1u);
    EXPECT_EQ(seen->thread, "runtime-authority-builder");
    // At least, not exactly: the system may give a thread more stack than was asked for.
    EXPECT_GE(seen->stack, authority_builder_stack);
}

TEST(ShellAuthority, AFirstUseStartsAProducerNobodyStarted) {
    // Atomic because the builder thread increments it and the test thread reads it.
    std::atomic<int> runs = 0;
    Authority authority([&runs] {
        ++runs;
        return Result<AuthorityData>(AuthorityData{&context::permission_manifests(), &context::resolved_permissions()});
    });
    const auto manifest = authority.manifest("core:window");
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    // A successful result may still hold null, which stands for an unknown key, so both layers are
    // tested before the manifest is used.
    ASSERT_NE(*manifest, nullptr);
    // Pins the size of the real manifest, so adding or removing a "core:window" command changes
    // this number.
    EXPECT_EQ((*manifest)->commands.size(), 78u);
    EXPECT_TRUE(authority.resolved());
    // Two uses, one run: the second was answered from the data already there.
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace bc::platform::shell
