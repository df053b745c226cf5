/*
 * Calls the two attachment commands through the harness as a given window and checks what comes
 * back and what stays behind. The fixture adds an "agent" window, a temporary folder for the files
 * and a scripted dialog backend in place of a real chooser. A test queues the backend's answers,
 * makes its calls, then compares the replies with the registry, the captured warnings and the
 * dialog events. The dialog backend, the app handle, the log capture and XDG_DATA_HOME are shared
 * by the whole process, so tests here cannot run side by side in one process.
 */
#include "plugins/agent/runtime/attachment_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "platform/os/file_dialog/file_dialog.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/agent/runtime/testing_agent.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent {
namespace {

namespace fd = platform::os::file_dialog;

class AttachmentCommandsTest : public testing::AgentFixture {
protected:
    std::string extra_seed() const override { return testing::turn_chat_seed(); }
    void SetUp() override {
        AgentFixture::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for here
        // before the harness is used.
        if (IsSkipped()) return;
        platform::shell::WindowConfig config;
        config.label = "agent";
        config.focus = false;
        ASSERT_TRUE(m_harness.app().create_window(config));
        m_folder = std::filesystem::path(::testing::TempDir()) / ("attachments-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        // The registry holds canonical paths. Were the temporary directory reached through a
        // symlink, comparing them with paths built on m_folder would fail without this.
        m_folder = std::filesystem::canonical(m_folder);
        // The local data folder and the dialog notices go through the
        // published handle; the local data folder lies in the test's folder.
        platform::shell::testing::clear_global_app_handle();
        ASSERT_TRUE(platform::shell::set_global_app_handle(m_harness.app()));
        // Kept so that TearDown can put the value back; an empty optional means the variable was
        // not set and is removed again.
        if (const char* old = ::getenv("XDG_DATA_HOME")) m_old_xdg = old;
        ::setenv("XDG_DATA_HOME", (m_folder / "xdg").c_str(), 1);
        // Shared with the installed backend: the test pushes answers here and later reads what was
        // asked.
        m_scripted = std::make_shared<fd::ScriptedBackend>();
        fd::install_backend(m_scripted);
        // The capture may already hold records of earlier tests; taking them now leaves warnings()
        // with this test's records alone.
        m_log = log::testing::process_capture();
        (void)m_log->take();
    }
    // Undoes the process-wide settings first, so the published handle is gone before the base
    // fixture takes down the harness it refers to.
    void TearDown() override {
        fd::install_backend(nullptr);
        platform::shell::testing::clear_global_app_handle();
        if (m_old_xdg) {
            ::setenv("XDG_DATA_HOME", m_old_xdg->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        std::filesystem::remove_all(m_folder);
        AgentFixture::TearDown();
    }
    // The stream is a temporary, closed at the end of its statement, so the content is on disk
    // before the path is returned.
    std::filesystem::path file(const std::string& name, std::string_view text = "x") {
        std::ofstream(m_folder / name, std::ios::binary) << text;
        return m_folder / name;
    }
    // Other targets and levels are left out, so unrelated log lines cannot disturb the exact
    // comparison.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& record : m_log->records()) {
            if (record.target == attachments::log_target && record.level == log::Level::Warn) {
                out.push_back(record.message);
            }
        }
        return out;
    }
    std::vector<Json> dialog_events() const {
        std::vector<Json> out;
        for (const auto& event : events()) {
            if (event["event"] == "browser-file-dialog-event") out.push_back(event["payload"]);
        }
        return out;
    }
    const AgentAttachmentRegistry& registry() const { return m_harness.app().state<AgentAttachmentRegistry>(); }

    std::filesystem::path m_folder;
    std::optional<std::string> m_old_xdg;
    std::shared_ptr<fd::ScriptedBackend> m_scripted;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
};

// Eleven paths go in: four are registered and seven are skipped, each with one warning in the
// order of the input. A bad path does not fail the call.
TEST_F(AttachmentCommandsTest, DroppedFilesAreRegisteredForTheAgentWindowAndTheRestSkippedWithAWarning) {
    const auto a = file("a.txt");
    std::filesystem::create_symlink(a, m_folder / "link.txt");
    const auto odd = file("\xff\xfe.bin");
    ::mkfifo((m_folder / "fifo").c_str(), 0600);
    // One slash and 1,048,576 letters: far beyond the system's name limit, so it cannot be
    // resolved, and long enough to show the cut in the warning.
    const std::string long_text = "/" + std::string(1 << 20, 'y');
    // The explicit length 8 keeps the zero byte and the "b" after it; without it the string would
    // end at "/tmp/a".
    const Json paths =
        Json::array({(m_folder / "missing").string(), m_folder.string(), a.string(), (m_folder / "link.txt").string(),
                     "relative/a.txt", std::string("/tmp/a\0b", 8), "/dev/zero", (m_folder / "fifo").string(),
                     odd.string(), (m_folder / ".." / m_folder.filename() / "a.txt").string(), long_text});
    const Json reply = call_from("main", "agent_register_attachment_paths", {{"paths", paths}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    const Json& picks = reply["ok"];
    ASSERT_EQ(picks.size(), 4u) << picks.dump();
    // The name comes from the canonical target, so link.txt shows as a.txt. A name that is not
    // valid UTF-8 is replaced by a number, here 3 because it is the third file accepted, though
    // the ninth path given.
    const std::vector<std::string> names{"a.txt", "a.txt", "attachment 3", "a.txt"};
    const std::vector<std::filesystem::path> targets{a, a, odd, a};
    std::set<std::string> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(picks[i]["name"], names[i]);
        ids.insert(picks[i]["id"].get<std::string>());
        EXPECT_EQ(registry().resolve(picks[i]["id"].get<std::string>(), "agent"), targets[i]);
        // The ids belong to "agent" although "main" registered them, so resolving them for "main"
        // fails.
        EXPECT_EQ(registry().resolve(picks[i]["id"].get<std::string>(), "main").error().code, 4651);
    }
    // One file reached by three paths still gets three separate ids.
    EXPECT_EQ(ids.size(), 4u);
    // The slash and 299 letters make up the 300 characters that are kept.
    const std::string cut = "/" + std::string(299, 'y');
    // The path with the zero byte is logged quoted and escaped; the others appear as they are.
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "[attachments] failed to canonicalize path: " + (m_folder / "missing").string(),
                              "[attachments] not a file, skipping: " + m_folder.string(),
                              "[attachments] failed to canonicalize path: relative/a.txt",
                              R"([attachments] failed to canonicalize path: "/tmp/a\u{0}b")",
                              "[attachments] not a file, skipping: /dev/zero",
                              "[attachments] not a file, skipping: " + (m_folder / "fifo").string(),
                              "[attachments] failed to canonicalize path: " + cut,
                          }));
}

TEST_F(AttachmentCommandsTest, EachCommandAnswersOnlyItsOwnWindow) {
    const auto a = file("a.txt");
    EXPECT_EQ(call_from("agent", "agent_register_attachment_paths", {{"paths", {a.string()}}}),
              error(4657, "Attachment registration is only available from the main window"));
    // The refusal comes before any path is entered, even a good one.
    EXPECT_EQ(registry().size(), 0u);
    EXPECT_EQ(call_from("main", "agent_pick_attachments", Json::object()),
              error(4653, "Attachment picker is only available from the agent window"));
    // The wrong window is turned away before the chooser is asked and before an open notice is
    // sent.
    EXPECT_TRUE(m_scripted->asked().empty());
    EXPECT_EQ(dialog_events(), std::vector<Json>{});
    // A dropped file's id is the agent window's: the main window's question is refused.
    const Json dropped = call_from("main", "agent_register_attachment_paths", {{"paths", {a.string()}}});
    ASSERT_TRUE(dropped.contains("ok")) << dropped.dump();
    EXPECT_EQ(call_from("main", "agent_ask_for_chat",
                        {{"agentId", testing::agent_ok},
                         {"chatId", testing::turn_chat},
                         {"prompt", "hi"},
                         {"history", Json::array()},
                         {"attachments", {dropped["ok"][0]["id"]}}}),
              error(4651, "Attachment was not selected by this window"));
}

TEST_F(AttachmentCommandsTest, ThePickerStartsInTheActiveContextAndRegistersTheChosenFilesInOrder) {
    const auto local = browser::paths::app_local_data_path();
    ASSERT_TRUE(local) << local.error().detail();
    // The folder has to exist, since the picker uses the context's folder as its start only then.
    std::filesystem::create_directories(*local / testing::turn_context);
    const auto a = file("a.txt");
    const auto b = file("b.png");
    // The four answers are used up in order, one for each call below: a choice with b twice, a
    // cancel, a choice with a missing file in the middle, and a relative path.
    m_scripted->push(std::vector<std::filesystem::path>{b, a, b});
    m_scripted->push(std::nullopt);
    m_scripted->push(std::vector<std::filesystem::path>{a, m_folder / "gone.txt", b});
    m_scripted->push(std::vector<std::filesystem::path>{"relative.txt"});

    const Json chosen = call_from("agent", "agent_pick_attachments", Json::object());
    ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
    // The repeated file is kept, so three chosen entries give three picks.
    ASSERT_EQ(chosen["ok"].size(), 3u);
    EXPECT_EQ(chosen["ok"][0]["name"], "b.png");
    EXPECT_EQ(chosen["ok"][1]["name"], "a.txt");
    EXPECT_EQ(registry().resolve(chosen["ok"][1]["id"].get<std::string>(), "agent"), a);
    // Cancelling is a success with an empty list, not an error.
    EXPECT_EQ(call_from("agent", "agent_pick_attachments", Json::object()), (Json{{"ok", Json::array()}}));
    // Unlike dropped paths, one bad entry fails the whole pick, even with good files on both sides
    // of it.
    EXPECT_EQ(call_from("agent", "agent_pick_attachments", Json::object()),
              error(4656, "Failed to resolve " + (m_folder / "gone.txt").string() +
                              ": No such file or directory (os error 2)"));
    const Json relative = call_from("agent", "agent_pick_attachments", Json::object());
    EXPECT_EQ(relative["err"]["code"], 4655) << relative.dump();

    // Every pick is bracketed by the open and closed notices, errors
    // included; each notice goes to both windows.
    std::vector<Json> expected;
    // Four picks with two open and two closed notices each make sixteen events; the cancelled and
    // the failed picks count too.
    for (int i = 0; i < 4; ++i) {
        for (const bool open : {true, true, false, false})
            expected.push_back({{"tabId", "agent-attachments"}, {"open", open}});
    }
    EXPECT_EQ(dialog_events(), expected);
    const auto asked = m_scripted->asked();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].pick, fd::Pick::several_files);
    EXPECT_EQ(asked[0].dialog.directory(), *local / testing::turn_context);
    EXPECT_FALSE(asked[0].dialog.title());
    EXPECT_TRUE(asked[0].dialog.filters().empty());
}

}  // namespace
}  // namespace bc::plugins::agent
