/*
 * Checks the log configuration, the line format and the logger built from them against real files
 * in a temporary folder. A made-up environment and a frozen clock make paths and timestamps
 * predictable, so whole lines and files can be compared as exact strings. Most tests build a
 * configuration, pass it to build_logger or split_log_output, log a few records and read the file
 * back at once. Two tests also install a process-wide logger, and set it to null at level Off once
 * their records are logged.
 */
#include "lib/logging/log_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "plugins/data_root/testing_temp_folder.hpp"

namespace bc::logging {
namespace {

using log::Level;
using plugins::browser::paths::Environment;
using plugins::browser::paths::testing::TempFolder;
using OutputVars = std::map<std::string, std::string>;
using namespace std::chrono;

// The paths expected below hold this name between the XDG folder and "logs", so a change of the
// application's folder name has to be matched here.
const std::string output_id = "com.brindlecourt.desktop.core";

// The map sits behind a shared pointer because the lookup hands out c_str() pointers into it.
// Copies of the function then share one map, and those pointers stay valid while any copy lives.
Environment output_env(OutputVars vars) {
    auto shared = std::make_shared<OutputVars>(std::move(vars));
    // The second function yields no value, so a home folder is found only if a test sets a
    // variable for it. The homeless case further down relies on that.
    return Environment{
        [shared](const char* name) -> const char* {
            // A name that is not in the map gives null, like getenv for an unset variable; a name
            // mapped to an empty text would give an empty string instead.
            const auto it = shared->find(name);
            return it == shared->end() ? nullptr : it->second.c_str();
        },
        [] { return std::optional<std::string>(); },
    };
}

// 2024-03-05 07:08:09.999 UTC.
system_clock::time_point output_fixed_time() {
    // The 999 milliseconds catch rounding: a formatter that rounded to the nearest second would
    // print 07:08:10, while the tests expect 07:08:09.
    return sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{999};
}

// The default descriptor -1 is never an open file, so a logger built with it cannot write into the
// test runner's own output.
OutputOptions output_fixed_clock(int stdout_fd = -1) {
    return OutputOptions{[] { return output_fixed_time(); }, stdout_fd};
}

// Reads in binary so that stray control bytes arrive unchanged. A file that cannot be opened reads
// as an empty string, the same as an empty file.
std::string output_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the permission bits and drops the file type: a regular file with st_mode 0100600 gives
// 0600. A path that cannot be examined gives 0, which matches none of the modes expected here.
unsigned output_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A configuration that writes only to `file`.
LogOutputConfig output_file_config(const std::filesystem::path& file, std::uint64_t limit = max_log_file_size) {
    LogOutputConfig config;
    // Trace is the most detailed level, so the overall level drops none of the records that the
    // size and write tests log.
    config.level = Level::Trace;
    config.max_file_size = limit;
    config.file_path = file;
    config.stdout_output = StdoutOutput::Off;
    return config;
}

// Built with the formatter itself, so tests using this check which lines are in the file and how
// long they are, not how a line looks. The hand-written strings of the format test cover that. The
// line break is added here because format_record_line returns none.
std::string output_line(std::string_view target, Level level, std::string_view message) {
    return format_record_line(output_fixed_time(), log::Record{level, target, message}) + "\n";
}

// Accepts every record and keeps it as "LABEL target message" in strings of its own, so a test can
// compare what was logged after the records are gone.
class OutputCaptureLogger final : public log::Logger {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        std::lock_guard lock(m_mutex);
        lines.push_back(std::string(log::level_label(record.level)) + " " + std::string(record.target) + " " +
                        std::string(record.message));
    }
    void flush() override {}
    // Appended to under the mutex but read by tests without it, so read it only when no other
    // thread can still be logging.
    std::vector<std::string> lines;

private:
    std::mutex m_mutex;
};

TEST(LoggingRecordLine, Format) {
    struct Case {
        std::string name;
        system_clock::time_point when;
        Level level;
        std::string target;
        std::string message;
        std::string expected;
    };
    // The epoch case pins both calendar offsets: year 70 must print as 1970 and month 0 as 01. The
    // last two cases differ in where the line break sits, because target and message are escaped
    // by separate calls and either could lose its escaping alone.
    const std::vector<Case> cases = {
        {"info", output_fixed_time(), Level::Info, "brindlecourt_lib::x", "hello",
         "[2024-03-05][07:08:09][brindlecourt_lib::x][INFO] hello"},
        {"error", output_fixed_time(), Level::Error, "lnk", "bad", "[2024-03-05][07:08:09][lnk][ERROR] bad"},
        {"warn", output_fixed_time(), Level::Warn, "t", "w", "[2024-03-05][07:08:09][t][WARN] w"},
        {"debug", output_fixed_time(), Level::Debug, "t", "d", "[2024-03-05][07:08:09][t][DEBUG] d"},
        {"trace", output_fixed_time(), Level::Trace, "t", "x", "[2024-03-05][07:08:09][t][TRACE] x"},
        {"epoch", system_clock::time_point{}, Level::Info, "t", "m", "[1970-01-01][00:00:00][t][INFO] m"},
        {"end of a century", sys_days{year{2099} / 12 / 31} + hours{23} + minutes{59} + seconds{59}, Level::Info, "t",
         "m", "[2099-12-31][23:59:59][t][INFO] m"},
        {"empty message keeps the space", output_fixed_time(), Level::Info, "t", "",
         "[2024-03-05][07:08:09][t][INFO] "},
        {"message kept as it is", output_fixed_time(), Level::Info, "a::b", "x {} [y] \"z\" \\ \u00e9",
         "[2024-03-05][07:08:09][a::b][INFO] x {} [y] \"z\" \\ \u00e9"},
        {"a line break stays in its line", output_fixed_time(), Level::Info, "a::b", "x {} [y]\nz",
         "[2024-03-05][07:08:09][a::b][INFO] x {} [y]\\nz"},
        {"a target from a page is escaped too", output_fixed_time(), Level::Info, "webview:a\r\nb", "m",
         "[2024-03-05][07:08:09][webview:a\\r\\nb][INFO] m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_record_line(c.when, log::Record{c.level, c.target, c.message}), c.expected);
    }
}

TEST(LoggingLogPluginBuilder, PerLibraryLevels) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    struct Case {
        Level application;
        std::vector<Level> expected;  // lnk, html_parser, css_selectors, glob, updater
    };
    // Each library gets the quieter of the application level and its own ceiling: Error for the
    // first three, Warn for glob, Off for the updater. So glob follows the application down to
    // Error, but stays at Warn when the application goes up to Trace.
    const std::vector<Case> cases = {
        {Level::Off, {Level::Off, Level::Off, Level::Off, Level::Off, Level::Off}},
        {Level::Error, {Level::Error, Level::Error, Level::Error, Level::Error, Level::Off}},
        {Level::Warn, {Level::Error, Level::Error, Level::Error, Level::Warn, Level::Off}},
        {Level::Info, {Level::Error, Level::Error, Level::Error, Level::Warn, Level::Off}},
        {Level::Trace, {Level::Error, Level::Error, Level::Error, Level::Warn, Level::Off}},
    };
    const std::vector<std::string> names = {"lnk", "html_parser", "css_selectors", "glob", "platform::shell::updater"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(log::level_name(c.application)));
        const auto config = log_plugin_builder(c.application, output_env({{"XDG_STATE_HOME", temp.path()}}));
        EXPECT_EQ(config.level, c.application);
        std::vector<TargetLevel> expected;
        // Names and levels are paired by index, and the vectors are compared in order, so a
        // reordered list in the builder fails here too.
        for (std::size_t i = 0; i < names.size(); ++i) expected.push_back({names[i], c.expected[i]});
        EXPECT_EQ(config.target_levels, expected);
        // No library level is more detailed than the application level, so the maximum over all of
        // them is the application level itself, even for Off.
        EXPECT_EQ(config.max_level(), c.application);
        // 10 times 1024 times 1024 bytes, written out so that a changed constant is noticed.
        EXPECT_EQ(config.max_file_size, 10'485'760u);
        EXPECT_EQ(config.stdout_output, StdoutOutput::On);
        EXPECT_EQ(config.logger_attachment, LoggerAttachment::On);
        ASSERT_TRUE(config.file_path.has_value());
        // The timestamp is asked for again here, so the comparison holds only while both calls
        // return the same text.
        EXPECT_EQ(config.file_path->string(), temp.path().string() + "/" + output_id + "/logs/brindlecourt_logs_" +
                                                  plugins::browser::paths::session_log_timestamp() + ".log");
    }
}

TEST(LoggingLogPluginBuilder, ShellPluginHasItsAttachmentOff) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto env = output_env({{"XDG_STATE_HOME", temp.path()}});
    const LogPlugin plugin = build_log_plugin(Level::Debug, env);
    EXPECT_EQ(LogPlugin::name, "log");
    EXPECT_EQ(plugin.config().logger_attachment, LoggerAttachment::Off);
    EXPECT_EQ(plugin.config().level, Level::Debug);
    const auto builder_path = log_plugin_builder(Level::Debug, env).file_path;
    // Both paths are checked first because the next line dereferences them.
    ASSERT_TRUE(plugin.config().file_path.has_value() && builder_path.has_value());
    EXPECT_EQ(*plugin.config().file_path, *builder_path);

    // Splitting needs the attachment switched on. With it off the caller gets an error and no
    // logger, even though level and file path are valid.
    const auto split = split_log_output(plugin.config());
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().to_string(), "log output has its logger attachment switched off");
}

TEST(LoggingLogPluginBuilder, FallsBackToTheShellLogFolder) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    // A regular file stands where the state home should be, so creating a folder below it fails
    // with "Not a directory" for any user. Taking away permissions would not stop a test run as
    // root.
    const std::string t = temp.path().string();
    { std::ofstream(t + "/file") << "x"; }
    auto capture = std::make_shared<OutputCaptureLogger>();
    // Installed before the configuration is built, because the builder reports the failed folder
    // to the process logger during the call.
    log::testing::replace_logger(capture, Level::Trace);

    const auto config =
        log_plugin_builder(Level::Info, output_env({{"XDG_STATE_HOME", t + "/file"}, {"XDG_DATA_HOME", t + "/data"}}));
    ASSERT_TRUE(config.file_path.has_value());
    EXPECT_EQ(config.file_path->parent_path().string(), t + "/data/" + output_id + "/logs");
    // The whole vector is compared, so a second report or a different level fails as well as a
    // changed text.
    EXPECT_EQ(capture->lines,
              std::vector<std::string>{"ERROR brindlecourt_lib::logging build_log_plugin: logs_path failed "
                                       "(logs_path: failed to create \"" +
                                       t + "/file/" + output_id +
                                       "/logs\": Not a directory); falling back to default log dir"});

    // The fallback folder is made when the output is built.
    const auto parts = split_log_output(config, output_fixed_clock());
    ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
    EXPECT_EQ(output_mode(config.file_path->parent_path()), 0700u);
    EXPECT_EQ(output_mode(*config.file_path), 0600u);

    // Without any home the fallback fails too, and so does building.
    const auto homeless = log_plugin_builder(Level::Info, output_env({{"XDG_STATE_HOME", t + "/file"}}));
    // The builder still returns a configuration here and carries the failure in file_path; it
    // surfaces as an error only when the output is split.
    ASSERT_FALSE(homeless.file_path.has_value());
    const auto failed = split_log_output(homeless);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "app_log_dir: failed to resolve home directory");
    // The process logger outlives this test, so the capture is taken out for the tests that run
    // after it.
    log::testing::replace_logger(nullptr, Level::Off);
}

TEST(LoggingOutputLogger, PerTargetFiltering) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    struct Case {
        Level application;
        Level level;
        std::string target;
        bool expected;
    };
    // A library level covers the name itself and whatever follows it after "::". So
    // lnk::reader::header is held to Error, while lnkx and lnk:x are ordinary targets under the
    // application level. A level on platform::shell::updater does not reach up to its parent
    // platform::shell. A record whose own level is Off is refused.
    const std::vector<Case> cases = {
        {Level::Info, Level::Error, "lnk", true},
        {Level::Info, Level::Warn, "lnk", false},
        {Level::Info, Level::Error, "lnk::reader", true},
        {Level::Info, Level::Warn, "lnk::reader::header", false},
        {Level::Info, Level::Info, "lnkx", true},
        {Level::Info, Level::Info, "lnk:x", true},
        {Level::Info, Level::Warn, "html_parser::tree", false},
        {Level::Info, Level::Warn, "css_selectors", false},
        {Level::Info, Level::Warn, "glob", true},
        {Level::Info, Level::Info, "glob::walk", false},
        {Level::Info, Level::Error, "platform::shell::updater", false},
        {Level::Info, Level::Error, "platform::shell::updater::check", false},
        {Level::Info, Level::Info, "platform::shell", true},
        {Level::Info, Level::Debug, "brindlecourt_lib::x", false},
        {Level::Info, Level::Info, "webview:app.js", true},
        {Level::Info, Level::Off, "brindlecourt_lib::x", false},
        {Level::Off, Level::Error, "lnk", false},
        {Level::Off, Level::Error, "glob", false},
        {Level::Off, Level::Error, "brindlecourt_lib::x", false},
        {Level::Error, Level::Error, "glob", true},
        {Level::Error, Level::Warn, "glob", false},
        {Level::Trace, Level::Trace, "brindlecourt_lib::x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(log::level_name(c.application)) + " " + std::string(log::level_name(c.level)) + " " +
                     c.target);
        // Built anew for each case, since the levels of a logger are fixed once it exists. Only
        // enabled() is asked, so no record is written.
        auto config = log_plugin_builder(c.application, output_env({{"XDG_STATE_HOME", temp.path()}}));
        config.stdout_output = StdoutOutput::Off;
        const auto logger = build_logger(config);
        ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
        EXPECT_EQ((*logger)->enabled(c.level, c.target), c.expected);
    }
}

TEST(LoggingOutputLogger, WritesFileAndStandardOutput) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    int pipe_fds[2];
    // Non-blocking, so that reading the empty pipe later returns -1 at once instead of hanging the
    // test.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    // Two missing folder levels, so that creating the parents and the mode of each one are both
    // tested.
    const auto file = temp.path() / "new" / "sub" / "run.log";

    auto config = output_file_config(file);
    config.level = Level::Info;
    config.target_levels = {{"lnk", Level::Error}};
    config.stdout_output = StdoutOutput::On;
    const auto logger = build_logger(config, output_fixed_clock(pipe_fds[1]));
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
    EXPECT_EQ(output_mode(temp.path() / "new"), 0700u);
    EXPECT_EQ(output_mode(temp.path() / "new" / "sub"), 0700u);
    EXPECT_EQ(output_mode(file), 0600u);

    (*logger)->log(log::Record{Level::Info, "brindlecourt_lib::a", "first"});
    (*logger)->log(log::Record{Level::Warn, "lnk", "dropped by its target level"});
    (*logger)->log(log::Record{Level::Debug, "brindlecourt_lib::a", "dropped by the overall level"});
    (*logger)->log(log::Record{Level::Error, "lnk::x", "second"});

    const std::string expected =
        "[2024-03-05][07:08:09][brindlecourt_lib::a][INFO] first\n"
        "[2024-03-05][07:08:09][lnk::x][ERROR] second\n";
    // Written before each call returned: no flush needed to read it back.
    EXPECT_EQ(output_read(file), expected);
    char buffer[512];
    // One read is enough: both lines, 101 bytes together, are already in the pipe and fit the
    // buffer.
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), expected);

    // Standard output switched off writes nothing there.
    config.stdout_output = StdoutOutput::Off;
    // Opens the same file a second time while the first logger still has it open. The new line
    // must land after the existing two.
    const auto quiet = build_logger(config, output_fixed_clock(pipe_fds[1]));
    ASSERT_TRUE(quiet.has_value());
    (*quiet)->log(log::Record{Level::Info, "t", "file only"});
    // The write end is still open, so an empty pipe gives -1; with every write end closed it would
    // give 0 for end of file.
    EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), -1);
    EXPECT_EQ(output_read(file), expected + "[2024-03-05][07:08:09][t][INFO] file only\n");

    // A closed standard output is ignored.
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const auto closed = build_logger(output_file_config(file), output_fixed_clock(pipe_fds[1]));
    ASSERT_TRUE(closed.has_value());
    (*closed)->log(log::Record{Level::Info, "t", "still written"});
    EXPECT_TRUE(output_read(file).ends_with("[t][INFO] still written\n"));
}

// A value logged whole by a careless call site forges no line, leaves the
// file text, and adds at most the message bound to it.
TEST(LoggingOutputLogger, ForgedAndHugeMessagesStayOneBoundedLine) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto file = temp.path() / "run.log";
    const auto logger = build_logger(output_file_config(file), output_fixed_clock());
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();

    std::string forged = "tab 'x\r\nSet-Cookie: x=1";
    // Appended as a single character because a string built from a literal would end at the null
    // byte.
    forged += '\0';
    forged += "\x01\x7f\xff' not found";
    std::string huge(std::size_t{16} << 20, 'A');
    // The replacement is exactly 17 bytes long, so the size stays 16 times 1048576, or 16777216,
    // the count expected at the end of the shortened line. It sits in the middle, beyond the part
    // that is kept.
    huge.replace(huge.size() / 2, 17, "\r\nSet-Cookie: x=1");
    (*logger)->log(log::Record{Level::Warn, "t", forged});
    (*logger)->log(log::Record{Level::Error, "t", huge});

    const std::string written = output_read(file);
    EXPECT_EQ(written.find('\0'), std::string::npos);
    EXPECT_EQ(written.find('\r'), std::string::npos);
    EXPECT_EQ(written.find("\nSet-Cookie"), std::string::npos);
    const std::string first =
        "[2024-03-05][07:08:09][t][WARN] tab 'x\\r\\nSet-Cookie: x=1\\0\\u{1}\\u{7f}\\xFF' not found\n";
    // Must hold before the rest is cut off by length below. The failure text is limited to 200
    // bytes because the file could be huge if the shortening broke.
    ASSERT_TRUE(written.starts_with(first)) << written.substr(0, 200);
    const std::string second = written.substr(first.size());
    // Compared as a whole, so anything written after the second line fails too.
    EXPECT_EQ(second, "[2024-03-05][07:08:09][t][ERROR] " + std::string(max_log_message_bytes, 'A') +
                          "\u2026 (16777216 bytes)\n");
}

TEST(LoggingOutputLogger, ExistingFileContinuedUnlessFull) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    struct Case {
        std::string name;
        std::uint64_t limit;
        std::uint64_t existing;
        bool restarted;
    };
    // Full means at or past the limit: with a limit of 200, a file of 199 bytes is continued and
    // one of 200 is emptied.
    const std::vector<Case> cases = {
        {"small file below the limit", 200, 199, false},
        {"small file at the limit", 200, 200, true},
        {"small file past the limit", 200, 260, true},
        {"real limit, one byte below", max_log_file_size, max_log_file_size - 1, false},
        {"real limit, full", max_log_file_size, max_log_file_size, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = temp.path() / "run.log";
        { std::ofstream(file) << "previous run\n"; }
        // Sparse: the size is what counts, not what the bytes are.
        ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.existing)), 0);
        // No record is logged in this test, so whatever happens to the file happens while the
        // logger is being built.
        const auto logger = build_logger(output_file_config(file, c.limit), output_fixed_clock());
        ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
        EXPECT_EQ(std::filesystem::file_size(file), c.restarted ? 0u : c.existing);
        if (!c.restarted) {
            // Only the 13 bytes of the first line are compared; the rest of the grown file is
            // zeros.
            EXPECT_EQ(output_read(file).substr(0, 13), "previous run\n");
        }
        // The logger still has the file open here. On POSIX only the name goes now, and the next
        // case creates a new file.
        std::filesystem::remove(file);
    }
}

TEST(LoggingOutputLogger, RestartsTheFileBeforeARecordWouldPassTheLimit) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto file = temp.path() / "run.log";
    const std::string a = output_line("t", Level::Info, "aaaa");
    const std::string b = output_line("t", Level::Info, "bbbbbbbb");
    // A line is 33 bytes plus its message, so a has 37 bytes, b has 41 and the limit is 78. The
    // next line, of 34 bytes, would bring the file to 112, so the file is emptied first and holds
    // that line alone.
    const std::uint64_t limit = a.size() + b.size();
    const auto logger = build_logger(output_file_config(file, limit), output_fixed_clock());
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();

    (*logger)->log(log::Record{Level::Info, "t", "aaaa"});
    (*logger)->log(log::Record{Level::Info, "t", "bbbbbbbb"});
    EXPECT_EQ(output_read(file), a + b);  // exactly at the limit: kept

    (*logger)->log(log::Record{Level::Info, "t", "c"});
    EXPECT_EQ(output_read(file), output_line("t", Level::Info, "c"));

    // At 156 characters the message is past the limit by itself. It still gets written after a
    // restart, and the next record then restarts the file again.
    const std::string big(limit * 2, 'x');
    (*logger)->log(log::Record{Level::Info, "t", big});
    EXPECT_EQ(output_read(file), output_line("t", Level::Info, big));
    (*logger)->log(log::Record{Level::Info, "t", "d"});
    EXPECT_EQ(output_read(file), output_line("t", Level::Info, "d"));

    // A record larger than the limit on an empty file is written as it is.
    const auto fresh_file = temp.path() / "fresh.log";
    // The size count starts at 0, so there is nothing to empty and the restart is skipped.
    const auto fresh = build_logger(output_file_config(fresh_file, limit), output_fixed_clock());
    ASSERT_TRUE(fresh.has_value());
    (*fresh)->log(log::Record{Level::Info, "t", big});
    EXPECT_EQ(output_read(fresh_file), output_line("t", Level::Info, big));
}

TEST(LoggingOutputLogger, RestartAtTheRealLimit) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto file = temp.path() / "run.log";
    { std::ofstream(file) << "old"; }
    // Grows the file to ten bytes below the limit. Building keeps it, since it is not full yet,
    // but the first line needs 37 bytes and so forces the restart.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(max_log_file_size - 10)), 0);
    const auto logger = build_logger(output_file_config(file), output_fixed_clock());
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
    (*logger)->log(log::Record{Level::Info, "t", "fits"});  // 10 bytes left is too few
    EXPECT_EQ(output_read(file), output_line("t", Level::Info, "fits"));
}

TEST(LoggingOutputLogger, ConcurrentRecordsStayWhole) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto file = temp.path() / "run.log";
    const auto logger = build_logger(output_file_config(file), output_fixed_clock());
    ASSERT_TRUE(logger.has_value());
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    {
        // The inner block matters: each jthread joins when the vector is destroyed, so all records
        // are written before the file is read.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // The loop counter is captured by value because it changes while the threads run; the
            // captured references outlive the joined threads.
            workers.emplace_back([&, t] {
                // Each thread repeats a letter of its own, so thread 2 logs 200 times c.
                const std::string message = "thread " + std::to_string(t) + " " + std::string(200, 'a' + t);
                for (int i = 0; i < per_thread; ++i) {
                    (*logger)->log(log::Record{Level::Info, "t", message});
                }
            });
        }
    }
    std::ifstream in(file);
    std::string line;
    int count = 0;
    // The back reference asks for 199 more of the letter just matched, 200 in all, so a line with
    // bytes of another thread mixed in does not match.
    const std::regex whole(R"(\[2024-03-05\]\[07:08:09\]\[t\]\[INFO\] thread ([0-3]) ([a-d])\2{199})");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        // Ties the letter to the thread number: 2 must come with c.
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
        ++count;
    }
    // 1000 lines of 242 bytes stay below the default limit, so no restart takes lines away from
    // the count.
    EXPECT_EQ(count, threads * per_thread);
}

TEST(LoggingSplitLogOutput, FailuresAndMaximumLevel) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const std::string t = temp.path().string();
    { std::ofstream(t + "/file") << "x"; }
    std::filesystem::create_directory(t + "/dir");
    struct Case {
        std::string name;
        std::filesystem::path file;
        std::string expected;
    };
    // One case for each step that can fail: making the folder where a regular file already has the
    // name, and opening a folder for writing.
    const std::vector<Case> cases = {
        {"folder is a file", t + "/file/run.log", "failed to create log folder \"" + t + "/file\": File exists"},
        {"file is a folder", t + "/dir", "failed to open log file \"" + t + "/dir\": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parts = split_log_output(output_file_config(c.file));
        ASSERT_FALSE(parts.has_value());
        EXPECT_EQ(parts.error().to_string(), c.expected);
    }

    auto config = log_plugin_builder(Level::Warn, output_env({{"XDG_STATE_HOME", t}}));
    config.stdout_output = StdoutOutput::Off;
    const auto parts = split_log_output(config);
    ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
    // The library levels are no more detailed than Warn, so Warn is what the process logger has to
    // let through.
    EXPECT_EQ(parts->max_level, Level::Warn);
    ASSERT_NE(parts->logger, nullptr);
}

TEST(LoggingLogPlugin, FrontendRecordsEnterTheProcessLogger) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto env = output_env({{"XDG_STATE_HOME", temp.path()}});
    auto config = log_plugin_builder(Level::Info, env);
    config.stdout_output = StdoutOutput::Off;
    auto parts = split_log_output(config, output_fixed_clock());
    ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
    // The plugin has its attachment off and writes no file of its own. Its records reach this file
    // only through the process logger, which therefore has to be installed first.
    log::testing::replace_logger(parts->logger, parts->max_level);

    const LogPlugin plugin = build_log_plugin(Level::Info, env);
    plugin.write_frontend_record(Level::Info, "clicked", "app.js:10");
    // Dropped because the level is Info. The next record passes and, having no location, gets the
    // bare target "webview" instead of "webview:" and a place.
    plugin.write_frontend_record(Level::Debug, "too detailed", std::nullopt);
    plugin.write_frontend_record(Level::Warn, "no location", std::nullopt);
    log::testing::replace_logger(nullptr, Level::Off);

    EXPECT_EQ(output_read(*config.file_path),
              "[2024-03-05][07:08:09][webview:app.js:10][INFO] clicked\n"
              "[2024-03-05][07:08:09][webview][WARN] no location\n");
}

}  // namespace
}  // namespace bc::logging
