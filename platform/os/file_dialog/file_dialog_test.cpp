/*
 * Runs the portal backend against a test portal on a bus of its own, and the scripted backend and
 * the naming helpers without any bus. The fixture starts the portal with a list of answers, one
 * per expected dialog, and puts the test bus in place for the backend to find. The tests then
 * compare the returned paths, the calls the portal recorded and the log lines. Failures such as a
 * silent portal, a crash or a lost bus are played through special answers or by killing the bus.
 */
#include "platform/os/file_dialog/file_dialog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/file_dialog/testing/test_portal.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::os::file_dialog {
namespace {

using namespace std::chrono_literals;
using testing::SessionBusScope;
using testing::TestPortal;
using Paths = std::vector<std::filesystem::path>;

// Captures the log while it lives and turns logging off when it goes. The logger is a member
// initializer, so it exists before the constructor body installs it.
class DialogLogs {
public:
    DialogLogs() { log::testing::replace_logger(m_logger, log::Level::Debug); }
    ~DialogLogs() { log::testing::replace_logger(nullptr, log::Level::Off); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : m_logger->records()) {
            // Other targets are left out, so a test can compare the whole list with the dialogs'
            // own lines, each in the form "WARN message".
            if (r.target == log_target) out.push_back(std::string(log::level_label(r.level)) + " " + r.message);
        }
        return out;
    }

private:
    std::shared_ptr<log::testing::CaptureLogger> m_logger = std::make_shared<log::testing::CaptureLogger>();
};

class PortalDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, so it has to
        // cope with a portal that was not started.
        if (!TestPortal::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    }
    // Each answer serves one dialog, in order; a tab inside an answer separates several paths.
    // With `with_portal` false there is a bus but no chooser on it.
    void start(const std::vector<std::string>& answers, bool with_portal = true) {
        auto started = TestPortal::start(answers, with_portal);
        ASSERT_TRUE(started) << started.error().message();
        m_portal = std::move(*started);
        // The address is known only once the test bus runs, hence the optional that is filled
        // here.
        m_bus.emplace(m_portal->bus_address());
    }
    void TearDown() override {
        // The scope goes before the portal whose bus address it was given.
        m_bus.reset();
        m_portal.reset();
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
    }
    std::filesystem::path folder() {
        // Made on first use, so tests that need no files leave nothing in /tmp; TearDown removes
        // it with its contents.
        if (m_folder.empty()) {
            char t[] = "/tmp/bc-dialog-XXXXXX";
            // mkdtemp writes the final name into its argument, which therefore has to be a
            // writable array.
            m_folder = mkdtemp(t);
        }
        return m_folder;
    }

    std::unique_ptr<TestPortal> m_portal;
    std::optional<SessionBusScope> m_bus;
    std::filesystem::path m_folder;
    DialogLogs m_logs;
};

TEST_F(PortalDialogs, EachPickReachesThePortalWithItsOptionsAndAnswersItsPaths) {
    start({"/tmp/a.pdf", "/tmp/a.pdf\t/tmp/b b.png", "/srv/folder", "/tmp/out/report.txt"});
    auto backend = portal_backend(5s);
    FileDialog dialog;
    dialog.set_directory("/home/me/ctx")
        .set_title("Upload")
        .add_filter("Supported files", {"pdf", "tar.gz", "image/*"});
    dialog.add_filter("All files", {"*"});
    EXPECT_EQ(backend->show(Pick::one_file, dialog), Choice(Paths{"/tmp/a.pdf"}));
    EXPECT_EQ(backend->show(Pick::several_files, dialog), Choice(Paths{"/tmp/a.pdf", "/tmp/b b.png"}));
    // A plain dialog shows the defaults: no folder, no name and an empty filter list in the third
    // expected call.
    EXPECT_EQ(backend->show(Pick::folder, FileDialog{}), Choice(Paths{"/srv/folder"}));
    FileDialog save;
    // The parent id is sent in hexadecimal, as "x11:3a00007".
    save.set_directory("/home/me/ctx/Downloads").set_file_name("report.txt").set_parent({0x3a00007});
    EXPECT_EQ(backend->show(Pick::save, save), Choice(Paths{"/tmp/out/report.txt"}));

    // Extensions become glob patterns of kind 0 ("pdf" gives "*.pdf"), an entry with a slash stays
    // a media type of kind 1, and "*" is passed unchanged.
    const Json filters =
        Json::parse(R"([["Supported files",[[0,"*.pdf"],[0,"*.tar.gz"],[1,"image/*"]]],["All files",[[0,"*"]]]])");
    const std::vector<Json> expected = {
        {{"method", "OpenFile"},
         {"title", "Upload"},
         {"multiple", false},
         {"directory", false},
         {"current_folder", "/home/me/ctx"},
         {"current_name", nullptr},
         {"filters", filters}},
        {{"method", "OpenFile"},
         {"title", "Upload"},
         {"multiple", true},
         {"directory", false},
         {"current_folder", "/home/me/ctx"},
         {"current_name", nullptr},
         {"filters", filters}},
        {{"method", "OpenFile"},
         {"title", ""},
         {"multiple", false},
         {"directory", true},
         {"current_folder", nullptr},
         {"current_name", nullptr},
         {"filters", Json::array()}},
        {{"method", "SaveFile"},
         {"title", ""},
         {"multiple", false},
         {"directory", false},
         {"current_folder", "/home/me/ctx/Downloads"},
         {"current_name", "report.txt"},
         {"filters", Json::array()}},
    };
    EXPECT_EQ(m_portal->calls(), expected);
}

TEST_F(PortalDialogs, CancelsAndEmptyChoicesGiveNothing) {
    // A cancel for pick_file, then an empty choice each for pick_files and save_file; pick_folder
    // finds no answer left.
    start({"cancel", "", ""});
    auto backend = portal_backend(5s);
    install_backend(backend);
    FileDialog dialog;
    EXPECT_EQ(dialog.pick_file(), std::nullopt);
    // A multi-pick of nothing is a cancel.
    EXPECT_EQ(dialog.pick_files(), std::nullopt);
    EXPECT_EQ(dialog.save_file(), std::nullopt);
    // Past the portal's last answer: cancelled too.
    EXPECT_EQ(dialog.pick_folder(), std::nullopt);
    // The installed backend is global to the process, so it is put back for the tests that follow.
    install_backend(nullptr);
    // All four dialogs reached the portal, so the empty results came from its answers and not from
    // a missing chooser.
    EXPECT_EQ(m_portal->calls().size(), 4u);
}

TEST_F(PortalDialogs, APathThatIsNotUtf8ComesBackAsItsBytes) {
    // The byte FF cannot occur in UTF-8; it has to survive the trip through a URI and back.
    start({"/tmp/caf\xff.txt"});
    EXPECT_EQ(portal_backend(5s)->show(Pick::one_file, FileDialog{}), Choice(Paths{"/tmp/caf\xff.txt"}));
}

TEST_F(PortalDialogs, AChoiceOfMoreThan4096PathsIsCutThere) {
    std::string many;
    // Numbering starts at 0, so the 4,096th path is /tmp/f4095.
    for (int i = 0; i < 5000; ++i) many += (i ? "\t/tmp/f" : "/tmp/f") + std::to_string(i);
    start({many});
    const auto choice = portal_backend(5s)->show(Pick::several_files, FileDialog{});
    ASSERT_TRUE(choice);
    ASSERT_EQ(choice->size(), 4096u);
    EXPECT_EQ(choice->back(), "/tmp/f4095");
}

TEST_F(PortalDialogs, WithoutAPortalPickersCancelAndASaveTakesTheFirstFreeName) {
    start({}, false);
    auto backend = portal_backend(5s);
    EXPECT_EQ(backend->show(Pick::one_file, FileDialog{}), std::nullopt);
    // Takes the proposed name, which forces the save on to "report (1).txt".
    std::ofstream(folder() / "report.txt") << "x";
    FileDialog save;
    save.set_directory(folder()).set_file_name("report.txt");
    EXPECT_EQ(backend->show(Pick::save, save), Choice(Paths{folder() / "report (1).txt"}));
    const auto lines = m_logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is compared, as the reason in the brackets is the bus's own error text.
    EXPECT_EQ(lines[0].rfind("INFO file_dialog: no file chooser (", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1],
              "INFO file_dialog: no file chooser; saving as \"" + (folder() / "report (1).txt").string() + "\"");
}

TEST_F(PortalDialogs, WithoutABusPickersCancel) {
    // Nothing listens at this address, so connecting itself fails. The pickers then cancel as they
    // do on a bus without a portal, and a save still gets its free name.
    SessionBusScope nowhere("unix:path=/nonexistent/bus");
    EXPECT_EQ(portal_backend(5s)->show(Pick::one_file, FileDialog{}), std::nullopt);
    FileDialog save;
    save.set_directory(folder()).set_file_name("a.txt");
    EXPECT_EQ(portal_backend(5s)->show(Pick::save, save), Choice(Paths{folder() / "a.txt"}));
}

TEST_F(PortalDialogs, APortalThatNeverAnswersIsCancelledAtTheCallTimeOutAndTheNextDialogWorks) {
    start({"never", "/tmp/next"});
    // Short enough to keep the test quick. The check below asks for 600 ms, which leaves some
    // slack for the clocks and still shows that the dialog waited.
    auto backend = portal_backend(700ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(backend->show(Pick::one_file, FileDialog{}), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_EQ(m_logs.lines(),
              std::vector<std::string>{"WARN file_dialog: the file chooser did not answer in time; cancelled"});
    // The same backend must stay usable: this dialog can go over the connection kept from the one
    // that timed out.
    EXPECT_EQ(backend->show(Pick::one_file, FileDialog{}), Choice(Paths{"/tmp/next"}));
}

TEST_F(PortalDialogs, APortalThatDiesMidDialogEndsTheWaitAtOnce) {
    start({"crash"});
    // A long call time-out: only the portal leaving the bus can end the wait.
    auto backend = portal_backend(60s);
    // Shown on another thread, so that a dialog that hangs makes the bounded wait below fail.
    auto waiting = std::async(std::launch::async, [&] { return backend->show(Pick::one_file, FileDialog{}); });
    // 20 s is well below the 60 s call time-out, so an ending within it cannot come from that
    // time-out.
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
    // Its name leaves the bus as it exits: the process may still be ending.
    EXPECT_TRUE([&] {
        for (int i = 0; i < 2000 && m_portal->portal_running(); ++i) std::this_thread::sleep_for(10ms);
        return !m_portal->portal_running();
    }());
    EXPECT_EQ(m_logs.lines(), std::vector<std::string>{"WARN file_dialog: the file chooser left the bus; cancelled"});
}

TEST_F(PortalDialogs, ABusThatGoesAwayMidDialogEndsTheWaitAtOnce) {
    // The portal takes the call but holds its answer for 60,000 ms, far longer than the test
    // waits.
    start({"wait:60000 /tmp/late"});
    auto backend = portal_backend(60s);
    auto waiting = std::async(std::launch::async, [&] { return backend->show(Pick::one_file, FileDialog{}); });
    // The bus may go only after the portal has recorded the call. Killed earlier, it could end the
    // dialog while still connecting, which takes another path and logs another line.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && m_portal->calls().empty(); ++i) std::this_thread::sleep_for(10ms);
        return !m_portal->calls().empty();
    }());
    m_portal->kill_bus();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);
    const auto lines = m_logs.lines();
    // The closed bus can be noticed by the pending call or by the periodic check; whichever comes
    // first ends the dialog, and the other adds no second line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN file_dialog: the session bus closed; cancelled");
}

TEST_F(PortalDialogs, DialogsOfSeveralThreadsAreOpenAtOnce) {
    start({"/tmp/one", "/tmp/two"});
    auto backend = portal_backend(5s);
    auto first = std::async(std::launch::async, [&] { return backend->show(Pick::one_file, FileDialog{}); });
    auto second = std::async(std::launch::async, [&] { return backend->show(Pick::one_file, FileDialog{}); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    // Which thread gets which answer depends on the order of arrival, so the paths are compared as
    // a set.
    std::set<std::filesystem::path> got = {a->front(), b->front()};
    EXPECT_EQ(got, (std::set<std::filesystem::path>{"/tmp/one", "/tmp/two"}));
}

TEST(FileDialogNames, FirstFreeNameAndDebugPath) {
    char t[] = "/tmp/bc-names-XXXXXX";
    const std::filesystem::path dir = mkdtemp(t);
    std::ofstream(dir / "a.txt") << "1";
    std::ofstream(dir / "a (1).txt") << "2";
    // Occupies the name an empty proposal falls back to, so that case has to move on to "download
    // (1)".
    std::ofstream(dir / "download") << "3";
    struct Case {
        std::string name;
        std::filesystem::path expected;
    } cases[] = {
        {"b.txt", dir / "b.txt"},     {"a.txt", dir / "a (2).txt"},
        {"", dir / "download (1)"},   {"../../etc/passwd", dir / "passwd"},
        {"..", dir / "download (1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_free_name(dir, c.name), c.expected);
    }
    std::filesystem::remove_all(dir);

    EXPECT_EQ(debug_path("/tmp/a \"b\"\\c"), "\"/tmp/a \\\"b\\\"\\\\c\"");
    // The stray byte FF is escaped, the valid pair C3 A9 right after it is kept as it is, and the
    // newline becomes \n.
    EXPECT_EQ(debug_path("/tmp/caf\xff\xc3\xa9\n"), "\"/tmp/caf\\xFF\xc3\xa9\\n\"");
}

TEST(ScriptedDialogs, AnswerInOrderRecordWhatWasAskedAndCancelPastTheEnd) {
    auto scripted = std::make_shared<ScriptedBackend>();
    scripted->push(Paths{"/x/a.csv"});
    // An explicit cancel; the third dialog below is cancelled because the script has run out.
    scripted->push(std::nullopt);
    install_backend(scripted);
    FileDialog dialog;
    dialog.set_title("Import").add_filter("CSV", {"csv"});
    EXPECT_EQ(dialog.pick_file(), std::filesystem::path("/x/a.csv"));
    EXPECT_EQ(dialog.save_file(), std::nullopt);
    EXPECT_EQ(dialog.pick_folder(), std::nullopt);
    install_backend(nullptr);
    const auto asked = scripted->asked();
    // Three dialogs against two answers: the one past the end is recorded as well.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].pick, Pick::one_file);
    EXPECT_EQ(asked[1].pick, Pick::save);
    EXPECT_EQ(asked[2].pick, Pick::folder);
    EXPECT_EQ(asked[0].dialog.title(), "Import");
    EXPECT_EQ(asked[0].dialog.filters(), (std::vector<Filter>{{"CSV", {"csv"}}}));
}

}  // namespace
}  // namespace bc::platform::os::file_dialog
