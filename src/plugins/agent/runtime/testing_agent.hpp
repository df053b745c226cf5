/*
 * Gives the agent tests one private keyring per suite and, for each test, a fresh database, a
 * provider peer and a running application. SetUp() builds these in a fixed order, because the
 * secrets need an installed store and the seed SQL needs the peer's address. Tests then send
 * commands through call() or call_from(), which turn an outcome into JSON with a single key.
 * Events emitted meanwhile are collected in a mutex-guarded list that outlives the fixture if a
 * callback still holds it.
 */
#pragma once

// For the agent's tests: the application with the dispatcher and a test
// database holding providers and agents (testing_agent_scene.hpp), the real
// keyring (gnome-keyring on a private bus) and the LLM provider peer.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/os/keychain/secret_store.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"
#include "plugins/agent/runtime/testing_agent_scene.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/keychain/keychain.hpp"

namespace bc::plugins::agent::testing {

// The keyring's store, counting the reads that reach it.
class CountingSecretStore final : public platform::os::keychain::SecretStore {
public:
    explicit CountingSecretStore(std::shared_ptr<platform::os::keychain::SecretStore> inner)
        : m_inner(std::move(inner)) {}
    platform::os::keychain::SecretResult<std::optional<platform::os::keychain::SecretBuffer>> find(
        const platform::os::keychain::SecretKey& key) override {
        // Counted before the look-up runs, so one that fails or finds nothing counts too. Writes
        // and removals are not counted.
        ++reads;
        return m_inner->find(key);
    }
    platform::os::keychain::SecretResult<void> set(const platform::os::keychain::SecretKey& key, std::string_view label,
                                                   std::string_view secret) override {
        return m_inner->set(key, label, secret);
    }
    platform::os::keychain::SecretResult<bool> remove(const platform::os::keychain::SecretKey& key) override {
        return m_inner->remove(key);
    }
    std::atomic<int> reads{0};

private:
    std::shared_ptr<platform::os::keychain::SecretStore> m_inner;
};

// The entries of `folder` once none is left or 20 s have passed: a turn's
// session folder goes on the blocking pool after its answer.
inline std::size_t entries_left_in(const std::filesystem::path& folder) {
    // An error ends the count with what was seen so far. A folder that does not exist therefore
    // counts as empty, and the wait below ends at once.
    const auto count = [&] {
        std::error_code ec;
        std::size_t n = 0;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    };
    // 2000 sleeps of 10 ms make the 20 s. The folder is counted once more afterwards, so on a
    // timeout the caller gets the number of entries still there.
    for (int i = 0; i < 2000 && count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count();
}

// Inline, so the test files that include this header share one registration, made while statics
// are initialised.
inline db::connection::testing::TestServer* agent_server =
    db::migrations::testing::add_schema_test_server("agent-runtime");

// Derived fixtures change the scene through extra_seed() and runtime_options(). SetUp() calls both
// after the peer has started, so an override may use peer().base().
class AgentFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace keyring = platform::os::keychain::testing;
        // Returning without a failure leaves s_keyring null, which SetUp() turns into a skip of
        // each test.
        if (!keyring::TestKeyring::available() || !llm::testing::LlmPeer::available()) return;
        auto started = keyring::TestKeyring::start("agent-test-password");
        ASSERT_TRUE(started) << started.error().to_string();
        // The static raw pointer owns the keyring from here on; TearDownTestSuite() deletes it.
        s_keyring = std::move(*started).release();
    }
    static void TearDownTestSuite() {
        // The store talks to this keyring's bus, so it is uninstalled before the keyring goes.
        // After a skipped suite the pointer is null and the delete does nothing.
        keychain::set_secret_store(nullptr);
        delete s_keyring;
        s_keyring = nullptr;
    }

    void SetUp() override {
        // The skip leaves only this function. A derived SetUp() must check IsSkipped() before it
        // touches the harness or the peer.
        if (s_keyring == nullptr) GTEST_SKIP() << "gnome-keyring, dbus-daemon or node is not installed (scripts/setup)";
        // Installed before store_agent_secrets(), which writes to whichever store is current.
        keychain::set_secret_store(
            platform::os::keychain::make_secret_service_store({s_keyring->bus_address(), std::chrono::seconds(10)}));
        const auto stored = store_agent_secrets();
        ASSERT_TRUE(stored) << stored.error();
        auto peer = llm::testing::LlmPeer::start();
        ASSERT_TRUE(peer) << peer.error().to_string();
        m_peer = std::move(*peer);
        db::commands::testing::HarnessOptions options;
        options.root_name = "agent-runtime-root";
        // The extra SQL comes second, so its rows can refer to the agents inserted by the first
        // part.
        options.seed_sql = agent_seed(m_peer->base()) + extra_seed();
        // The callback holds its own share of the event list instead of `this`, so an event that
        // arrives late still has a valid list to go to.
        options.on_event = [events = m_events](const platform::shell::Webview&, std::string_view event,
                                               const Json& payload) {
            if (!event.starts_with("agent-") && event != "browser-file-dialog-event") return;
            std::lock_guard lock(events->mutex);
            events->list.push_back(Json{{"event", event}, {"payload", payload}});
        };
        // A fatal assertion inside start() would only leave start(). The macro makes it end
        // SetUp() as well, before states are managed on an application that did not start.
        ASSERT_NO_FATAL_FAILURE(m_harness.start(agent_server->fresh_database(), std::move(options)));
        manage_agent_states(m_harness.app(), runtime_options());
    }
    void TearDown() override {
        // Also reached by a skipped test, with the harness never started and m_peer null. The
        // application stops before the peer it sends requests to.
        m_harness.stop();
        m_peer.reset();
    }

    virtual std::string extra_seed() const { return {}; }
    virtual AgentRuntimeOptions runtime_options() const {
        AgentRuntimeOptions options;
        // Answers "not set" for every name, so a key in the developer's own environment cannot
        // change a test's result.
        options.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        return options;
    }

    // Puts a counting store in front of the keyring (and so makes every kept
    // key stale, as any change of the store does).
    std::shared_ptr<CountingSecretStore> count_keyring_reads() const {
        // A second store over the same bus: entries written in SetUp() are still found, and the
        // count starts at 0 from here.
        auto counting = std::make_shared<CountingSecretStore>(
            platform::os::keychain::make_secret_service_store({s_keyring->bus_address(), std::chrono::seconds(10)}));
        keychain::set_secret_store(counting);
        return counting;
    }

    const db::state::DbState& db() const { return m_harness.db(); }
    const AgentRuntime& runtime() const { return m_harness.app().state<AgentRuntime>(); }
    llm::testing::LlmPeer& peer() const { return *m_peer; }

    // The command's reply: {"ok": value} or {"err": error}.
    Json call(std::string command, Json payload) {
        const auto outcome = m_harness.call(std::move(command), std::move(payload));
        using Kind = platform::shell::InvokeOutcome::Kind;
        if (outcome.kind == Kind::Resolved) return Json{{"ok", outcome.value}};
        if (outcome.kind == Kind::Rejected) return Json{{"err", outcome.value}};
        return Json{{"dropped", true}};
    }
    // As call(), from the window `label`.
    Json call_from(std::string label, std::string command, Json payload) {
        // Shared with the callback, because an answer may come after the wait below has given up
        // and this function has returned.
        auto promise = std::make_shared<std::promise<platform::shell::InvokeOutcome>>();
        auto future = promise->get_future();
        m_harness.app().invoke({std::move(label), std::move(command), std::move(payload)},
                               [promise](platform::shell::InvokeOutcome outcome) {
                                   promise->set_value(std::move(outcome));
                               });
        // A guard against a lost answer, not a timing assumption.
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return Json{{"lost", true}};
        const auto outcome = future.get();
        using Kind = platform::shell::InvokeOutcome::Kind;
        if (outcome.kind == Kind::Resolved) return Json{{"ok", outcome.value}};
        if (outcome.kind == Kind::Rejected) return Json{{"err", outcome.value}};
        return Json{{"dropped", true}};
    }
    // Builds the reply that call() gives for a rejected command, so the two can be compared whole:
    // error(4602, "Prompt is empty") equals {"err": {"code": 4602, "message": "Prompt is empty"}}.
    static Json error(int code, std::string message) {
        return Json{{"err", {{"code", code}, {"message", std::move(message)}}}};
    }

    // Returns a copy made under the lock, since the application may add events while the test
    // looks at them.
    std::vector<Json> events() const {
        std::lock_guard lock(m_events->mutex);
        return m_events->list;
    }

    inline static platform::os::keychain::testing::TestKeyring* s_keyring = nullptr;
    struct Events {
        std::mutex mutex;
        std::vector<Json> list;
    };
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    std::unique_ptr<llm::testing::LlmPeer> m_peer;
    // Declared last and so destroyed first, while the peer and the event list still exist.
    db::commands::testing::CommandsHarness m_harness;
};

}  // namespace bc::plugins::agent::testing
