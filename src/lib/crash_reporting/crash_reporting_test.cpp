/*
 * Runs the crash keys from init() to the file on disk and back, calling the write function
 * directly, so no signal is raised and the test process lives on. The code under test keeps its
 * state in globals, so the fixture resets it and swaps the logger around each test. Files go to a
 * temporary folder made for each test.
 */
#include "lib/crash_reporting/crash_reporting.hpp"

#include <gtest/gtest.h>

#include "util/log_capture.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "plugins/data_root/paths.hpp"
#include "util/log.hpp"

namespace bc::crash_reporting {
namespace {

using CrashTestRecord = bc::log::testing::CapturedRecord;

using CrashTestLogger = bc::log::testing::CaptureLogger;

// Owns a uniquely named folder for the life of one test and deletes it with its contents.
class CrashTestFolder {
public:
    CrashTestFolder() {
        std::string pattern = "/tmp/bc-crash-reporting-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern holds the real folder name
        // afterwards.
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~CrashTestFolder() {
        // The overload with an error code reports a failed removal here, so the destructor does
        // not throw for it.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Returns the raw bytes, so a test can compare the exact file text. A file that cannot be opened
// gives an empty string.
std::string crash_test_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class CrashReportingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Also done in TearDown, so a test starts clean whatever ran before it and leaves nothing
        // behind.
        testing::reset();
        log::testing::replace_logger(m_logger, log::Level::Trace);
    }
    void TearDown() override {
        testing::reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }
    Settings settings(types::locale::AppLocale locale = types::locale::AppLocale::En) const {
        // Neither "logs" nor "crash" exists yet, so init() has to create both levels.
        return Settings{m_folder.path() / "logs" / "crash", "2026-01-02_03-04-05", locale};
    }

    std::shared_ptr<CrashTestLogger> m_logger = std::make_shared<CrashTestLogger>();
    CrashTestFolder m_folder;
};

TEST_F(CrashReportingTest, WithoutACrashFolderOneWarningAndNoKeyIsEverSet) {
    // Default settings have an empty crash folder, which is the off case.
    init("idle", Settings{});
    set_key("exit_phase", "draining");
    set_key("last_panic", "panic at a.cpp:1:1 in thread 'main': x");
    EXPECT_FALSE(ENABLED.load());
    EXPECT_EQ(current_keys(), CrashKeys{});
    EXPECT_EQ(crash_file_path(), std::nullopt);
    // Returns at the path_ready check, before it would open a file.
    write_crash_file(SIGSEGV);
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.path()));

    const auto records = m_logger->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "brindlecourt_lib::crash_reporting");
    EXPECT_EQ(records[0].message,
              "[crash_reporting] disabled: crash_reporter.cfg was not picked up or this CEF build ships without "
              "crashpad");
}

TEST_F(CrashReportingTest, AFolderThatCannotBeMadeLeavesItOff) {
    // A regular file stands where a parent folder is needed, so the folder "file/crash" cannot be
    // created.
    const auto blocker = m_folder.path() / "file";
    std::ofstream(blocker) << "x";
    init("idle", Settings{blocker / "crash", "ts", types::locale::AppLocale::En});
    EXPECT_FALSE(ENABLED.load());
    ASSERT_EQ(m_logger->records().size(), 1u);
    EXPECT_EQ(m_logger->records()[0].level, log::Level::Warn);
}

TEST_F(CrashReportingTest, InitSetsTheSixKeysForTheRunsLocale) {
    const struct {
        types::locale::AppLocale locale;
        std::string_view tag;
    } cases[] = {{types::locale::AppLocale::En, "en-US"}, {types::locale::AppLocale::Ru, "ru-RU"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // Clears the keys of the previous locale, so each expected value has to come from this
        // init().
        testing::reset();
        init("idle", settings(c.locale));
        EXPECT_TRUE(ENABLED.load());
        CrashKeys expected;
        expected.app_version = "0.7.62";
        expected.cef_dist = "platform-cef-model";
        // Set to an empty string, which is not equal to a key that was never set.
        expected.cef_dist_sha = "";
        expected.locale = std::string(c.tag);
        expected.session_log = "2026-01-02_03-04-05";
        expected.exit_phase = "idle";
        EXPECT_EQ(current_keys(), expected);
        EXPECT_EQ(crash_file_path(), m_folder.path() / "logs" / "crash" / "crash_2026-01-02_03-04-05.json");
    }
    const auto records = m_logger->records();
    // One record from each of the two runs; index 1 belongs to the second locale.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, log::Level::Info);
    EXPECT_EQ(records[1].target, "brindlecourt_lib::crash_reporting");
    EXPECT_EQ(records[1].message, "[crash_reporting] enabled for 0.7.62");
}

TEST_F(CrashReportingTest, KeysAreRewrittenBoundedAndOnlyTheDeclaredOnes) {
    init("idle", settings());
    set_key("exit_phase", "preparing");
    // The later value replaces the earlier one, and the undeclared key after it changes nothing.
    set_key("exit_phase", "draining");
    set_key("not_declared", "x");
    // 2047 bytes and a two-byte character: cut before the character.
    set_key("last_panic", std::string(2047, 'a') + "я");
    const CrashKeys keys = current_keys();
    EXPECT_EQ(keys.exit_phase, "draining");
    // The input is 2049 bytes, one over the limit. A cut at 2048 would leave half a character, so
    // 2047 bytes remain.
    EXPECT_EQ(keys.last_panic, std::string(2047, 'a'));
    EXPECT_EQ(keys.sentry, std::nullopt);
}

TEST_F(CrashReportingTest, TheCrashFileHoldsTheSignalAndTheKeys) {
    init("idle", settings());
    // Holds quotes and a newline, so the escaping in the published document is tested too.
    set_key("last_panic", "panic at a.cpp:1:2 in thread 'main': \"quoted\"\n");
    set_key("sentry", R"({"environment":"release","release":"brindlecourt@0.7.62"})");
    write_crash_file(SIGABRT);
    const auto path = *crash_file_path();
    // Comparing the whole text fixes the key order, the escaping and the final newline, and shows
    // that the hand-written head joins up with the document.
    EXPECT_EQ(crash_test_read(path),
              "{\"signal\":6,\"keys\":{\"app_version\":\"0.7.62\",\"cef_dist\":\"platform-cef-model\","
              "\"cef_dist_sha\":\"\",\"locale\":\"en-US\",\"session_log\":\"2026-01-02_03-04-05\","
              "\"exit_phase\":\"idle\",\"last_panic\":\"panic at a.cpp:1:2 in thread 'main': \\\"quoted\\\"\\n\","
              "\"sentry\":\"{\\\"environment\\\":\\\"release\\\",\\\"release\\\":\\\"brindlecourt@0.7.62\\\"}\"}}\n");
    // Reading it back proves that the hand-written layout agrees with the record description.
    const auto file = read_crash_file(path);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->signal, SIGABRT);
    EXPECT_EQ(file->keys, current_keys());
}

TEST_F(CrashReportingTest, AMissingOrMalformedCrashFileIsAFailure) {
    const auto missing = read_crash_file(m_folder.path() / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "failed to read crash file \"" + (m_folder.path() / "none.json").string() + "\"");
    // Valid JSON up to the comma and then cut off, as a partly written file could be. The file
    // opens, so it is the parser that has to refuse it.
    std::ofstream(m_folder.path() / "cut.json") << "{\"signal\":11,";
    EXPECT_FALSE(read_crash_file(m_folder.path() / "cut.json"));
}

TEST_F(CrashReportingTest, TheRunsSettingsPutTheCrashFolderUnderTheLogsFolder) {
    const std::string state = (m_folder.path() / "state").string();
    const char* saved = getenv("XDG_STATE_HOME");
    // Copied before setenv(), which may invalidate the pointer that getenv() returned.
    const std::string saved_value = saved != nullptr ? saved : "";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    init("confirming");
    // Restored before the first assertion, because a failed ASSERT leaves the test at once and
    // would leave the variable changed.
    if (saved != nullptr) {
        setenv("XDG_STATE_HOME", saved_value.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
    ASSERT_TRUE(ENABLED.load());
    // Asked for again after init(), so the checks below also need the timestamp to stay the same
    // during the run.
    const std::string session = plugins::browser::paths::session_log_timestamp();
    EXPECT_EQ(crash_file_path(), std::filesystem::path(state) / "com.brindlecourt.desktop.core" / "logs" / "crash" /
                                     ("crash_" + session + ".json"));
    EXPECT_EQ(current_keys().session_log, session);
    EXPECT_EQ(current_keys().exit_phase, "confirming");
}

}  // namespace
}  // namespace bc::crash_reporting
