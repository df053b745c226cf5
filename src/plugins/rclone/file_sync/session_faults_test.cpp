// The session against daemons that fail where the real one does not: the
// scripted daemon of tests/peers stands in the slot.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "plugins/rclone/file_sync/session.hpp"
#include "plugins/rclone/file_sync/testing_session.hpp"

namespace bc::plugins::rclone::file_sync {
namespace {

using namespace testing;

class SessionFaultsTest : public SessionFixture {
protected:
    // The daemon in the slot makes way for the next start's; the old one is
    // handed back, still running.
    std::unique_ptr<process::RcloneProcess> replace_daemon() {
        SlotGuard slot(m_state.shared->process);
        auto old = std::move(*slot);
        start_into(session_user, m_state, *slot);
        return old;
    }
    // The request paths a scripted daemon saw, in order, and the bodies.
    static std::vector<std::pair<std::string, std::string>> journal(const fsys::path& file) {
        std::vector<std::pair<std::string, std::string>> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            out.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
        }
        return out;
    }
    static std::size_t requests_to(const fsys::path& file, std::string_view path) {
        std::size_t n = 0;
        for (const auto& [p, body] : journal(file)) n += p == path;
        return n;
    }
    std::size_t restarts_logged() const {
        std::size_t n = 0;
        for (const auto& r : m_log->records()) n += r.message.starts_with("[rclone] process restarted: pid=");
        return n;
    }
    void retire_other_context() {
        sql(fmt::format("UPDATE context SET deleted = true WHERE id = '{}'", other_context));
        ASSERT_TRUE(
            m_app->handle().emit("db-pool-changes-event", {{"sets", Json::array({{{"name", "pool.context"}}})}}));
    }
    static Json failing_clear(const fsys::path& journal_file, const std::optional<fsys::path>& hold = std::nullopt) {
        Json route = {{"status", 500}, {"body", {{"error", "cache busy"}}}};
        if (hold) route["holdUntil"] = hold->string();
        return {{"journal", journal_file.string()}, {"routes", {{"fscache/clear", route}}}};
    }

    const std::string clear_failed =
        "[rclone] failed to clear cache after context retirement: "
        "rclone RC endpoint fscache/clear returned HTTP 500 Internal Server Error";
};

TEST_F(SessionFaultsTest, AFailedCacheClearRetiresTheDaemonAndTheNextTurnClearsOnARestartedOne) {
    start_session();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(other_context)) == 1; }));
    const auto failing = m_root / "failing.journal";
    const auto clearing = m_root / "clearing.journal";
    script_next_start("failing", failing_clear(failing));
    ASSERT_TRUE(stop_instance(replace_daemon()));
    script_next_start("clearing", {{"journal", clearing.string()}});
    retire_other_context();

    ASSERT_TRUE(session_eventually([&] { return requests_to(clearing, "fscache/clear") == 1; }));
    EXPECT_EQ(logged(clear_failed), 1u);
    // The failing daemon was asked once and then stopped; the restart that
    // replaced it is the session's first.
    const auto seen = journal(failing);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], (std::pair<std::string, std::string>{"fscache/clear", "{}"}));
    EXPECT_EQ(seen.back().first, "core/quit");
    EXPECT_EQ(requests_to(failing, "fscache/clear"), 1u);
    EXPECT_EQ(restarts_logged(), 1u);
    EXPECT_EQ(starts(), 3);
    // Cleared once: nothing more is asked of the new daemon while no root is due.
    ASSERT_TRUE(m_app->handle().emit("db-projection-invalidated-event", Json::object()));
    ASSERT_TRUE(session_eventually([&] { return m_reads.load() >= 3; }));
    stop_session();
    EXPECT_TRUE(m_ended);
    EXPECT_EQ(requests_to(clearing, "fscache/clear"), 1u);
    EXPECT_EQ(warnings(), std::vector<std::string>{clear_failed});
    EXPECT_EQ(starts(), 3);
}

TEST_F(SessionFaultsTest, ARetirementThatFailsAfterAFailedCacheClearEndsTheSession) {
    start_session();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(other_context)) == 1; }));
    const auto failing = m_root / "failing.journal";
    const auto release = m_root / "release";
    script_next_start("failing", failing_clear(failing, release));
    ASSERT_TRUE(stop_instance(replace_daemon()));
    retire_other_context();
    ASSERT_TRUE(session_eventually([&] { return requests_to(failing, "fscache/clear") == 1; }));
    // While the clear is held, another daemon takes the slot: the retirement
    // of the failing one finds another identity there.
    auto held = replace_daemon();
    std::ofstream(release).flush();
    ASSERT_TRUE(session_eventually([&] { return m_ended.load(); }));
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  clear_failed,
                  "[rclone] failed to retire process after cache clear failure: rclone process identity changed"}));
    EXPECT_EQ(m_log->records().back().level, log::Level::Error);
    EXPECT_EQ(restarts_logged(), 0u);
    EXPECT_TRUE(stop_instance(std::move(held)));
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync
