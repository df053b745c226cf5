// Chat turns and one-shot prompts with files: the re-ask with the documents,
// the attachment limit, conversions, and twenty turns with files at once.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/agent/artifacts.hpp"
#include "plugins/agent/runtime/preambles.hpp"
#include "plugins/agent/runtime/testing_turns.hpp"
#include "util/base64.hpp"

namespace bc::plugins::agent {
namespace {

using namespace turn_testing;

using DocumentTurnTest = WithDocuments<ChatTurnTest>;

// A tool queues a document during the turn, so the first answer is not returned: the model is
// asked again with the files, and that answer is the reply.
TEST_F(DocumentTurnTest, TheReAskSendsTheAttachmentsThenTheQueuedFilesWithoutToolsAfterTheHistoryOnly) {
    // Three steps for three requests: the tool call, the answer after the tool's result, and the
    // answer to the re-ask.
    ASSERT_TRUE(peer().script(
        Json::array({call_step({{"test_queue", "{}"}}), {{"text", "first answer"}}, {{"text", "from the documents"}}}),
        testing::stored_key));
    const auto png = file("shot.png", "PNG");
    const auto clip = file("clip.mp4", "video");
    // The queued document is attached too: it goes once, in the attachments' place.
    const auto queued = queued_document(turn_chat);
    // Written before the turn because attaching needs an existing file; it is the same path that
    // the tool queues for this chat.
    std::ofstream(queued) << "document of " << turn_chat;
    const Json history = Json::parse(R"([{"role":"user","content":"q1"},{"role":"assistant","content":"a1"}])");
    const Json reply = ask_from_agent_window(
        turn_args(testing::agent_ok, "Summarise", history, Json::array({attach(png), attach(queued), attach(clip)})));
    EXPECT_EQ(reply, (Json{{"ok", "from the documents"}}));

    const Json requests = recorded();
    ASSERT_EQ(requests.size(), 3u);
    // A file of an unsupported type does not fail the turn. It is named in a note after the
    // prompt, with the reason, and the other files still go out.
    const std::string note =
        "Summarise\n\n[The following attachments could not be processed and were skipped:\n"
        "- clip.mp4: Unsupported file type for attachments: " +
        clip.string() + "]";
    // "PNG" in base64 is UE5H: the file's bytes are sent as they are, and the type follows the
    // extension.
    const Json png_item = {{"detail", "auto"}, {"image_url", "data:image/png;base64,UE5H"}, {"type", "input_image"}};
    const Json doc_item = {{"text",
                            "Attached file: doc-" + std::string(turn_chat) + ".txt\n\ndocument of " + turn_chat},
                           {"type", "input_text"}};
    const Json first = body(requests[0]);
    // The first request offers the tools, while the re-ask does not, so the model cannot call a
    // tool and queue more files there.
    EXPECT_TRUE(first.contains("tools"));
    // Index 2 because the two history messages come first. The parts are the text, then the files
    // in the order attached.
    EXPECT_EQ(first["input"][2]["content"],
              Json::array({{{"text", note}, {"type", "input_text"}}, png_item, doc_item}));
    // requests[1] is the follow-up that carries the tool's result; requests[2] is the re-ask.
    const Json second = body(requests[2]);
    EXPECT_FALSE(second.contains("tools"));
    EXPECT_EQ(second["instructions"], std::string(document_preamble));
    EXPECT_EQ(second["model"], "m-agent");
    ASSERT_EQ(second["input"].size(), 3u);  // the history as received, then the documents
    EXPECT_EQ(second["input"][0]["content"][0]["text"], "q1");
    // The tool call, its result and "first answer" are all absent from the re-ask.
    EXPECT_EQ(second["input"][1]["content"][0]["text"], "a1");
    EXPECT_EQ(second["input"][2]["content"],
              Json::array({{{"text", note}, {"type", "input_text"}}, png_item, doc_item}));
    // The count is three: the document both attached and queued counts once, and the skipped video
    // counts as well.
    EXPECT_EQ(infos(), std::vector<std::string>{"[ask_for_agent] 3 document(s) attached, re-asking with them: "
                                                "[\"shot.png\", \"doc-" +
                                                std::string(turn_chat) + ".txt\", \"clip.mp4\"]"});
}

// The limit covers attached and queued files together. Ten attachments pass at the start, and the
// document queued by the tool makes eleven.
TEST_F(DocumentTurnTest, ElevenDocumentsFailTheTurnBeforeASecondRequest) {
    // Only two steps are scripted, as the turn must fail before a third request.
    ASSERT_TRUE(peer().script(Json::array({call_step({{"test_queue", "{}"}}), {{"text", "first answer"}}}),
                              testing::stored_key));
    Json ids = Json::array();
    for (int i = 0; i < 10; ++i) ids.push_back(attach(file(fmt::format("n{}.txt", i), "n")));
    EXPECT_EQ(ask_from_agent_window(turn_args(testing::agent_ok, "all of them", Json::array(), ids)),
              error(4625, "Too many attachments: 11 (maximum 10)"));
    // The tool call and the first answer were both sent; the limit was met only when the re-ask
    // was put together.
    EXPECT_EQ(recorded().size(), 2u);
    // Now the attachments alone are eleven, so the turn fails before its first request and the
    // count of requests stays at two.
    ids.push_back(attach(file("eleventh.txt", "n")));
    EXPECT_EQ(ask_from_agent_window(turn_args(testing::agent_ok, "all of them", Json::array(), ids)),
              error(4625, "Too many attachments: 11 (maximum 10)"));
    EXPECT_EQ(recorded().size(), 2u);  // the attachments alone: nothing sent
    EXPECT_EQ(runtime().in_flight->load(), 0u);
}

// Uses the real LibreOffice to turn a DOCX into a PDF, so the test is skipped on a machine without
// it.
TEST_F(DocumentTurnTest, ADocxAPngAndAVideoReachTheModelAsAPdfAnImageAndTheNote) {
    if (::access("/usr/lib/libreoffice/program/soffice.bin", X_OK) != 0) GTEST_SKIP() << "LibreOffice is not installed";
    const auto folder = documents_folder();
    // A flat XML document can be written as plain text here; LibreOffice then makes the DOCX from
    // it.
    std::ofstream(folder / "brief.fodt") << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text><text:p>Seven boats left the harbour.</text:p></office:text></office:body></office:document>
)";
    // HOME and the user installation both lie in the test's folder, which keeps this run apart
    // from the user's own profile and from a LibreOffice already open.
    const std::string make = "cd " + folder.string() + " && HOME=" + folder.string() +
                             " soffice -env:UserInstallation=file://" + folder.string() +
                             "/lo --headless --convert-to docx brief.fodt >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // One step is enough: no tool queues a file, so there is no re-ask.
    ASSERT_TRUE(peer().script(Json::array({{{"text", "read it"}}}), testing::stored_key));
    const Json reply = ask_from_agent_window(turn_args(
        testing::agent_ok, "What is in these?", Json::array(),
        Json::array({attach(folder / "brief.docx"), attach(file("dot.png", "P")), attach(file("film.mkv", "v"))})));
    EXPECT_EQ(reply, (Json{{"ok", "read it"}}));
    const Json parts = body(recorded()[0])["input"][0]["content"];
    // Three files give three parts, the text included, because the video appears only in the note.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]["text"],
              "What is in these?\n\n[The following attachments could not be processed and were skipped:\n"
              "- film.mkv: Unsupported file type for attachments: " +
                  (folder / "film.mkv").string() + "]");
    // The model sees the converted file's name: brief.docx arrives as brief.pdf.
    EXPECT_EQ(parts[1]["filename"], "brief.pdf");
    // JVBERi0 is how a file that begins with "%PDF-" starts in base64, so this checks the
    // converted content and not just its label.
    EXPECT_TRUE(parts[1]["file_data"].get<std::string>().starts_with("data:application/pdf;base64,JVBERi0"));
    EXPECT_EQ(parts[2]["type"], "input_image");
    // The conversion's folder went with it.
    const auto root = documents_folder() / "xdg";
    // Walks the whole data folder, since a leftover conversion folder could lie at any depth.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().native().find("convert-"), std::string::npos) << entry.path();
    }
}

using OneShotDocumentTest = WithDocuments<OneShotTest>;

// A one-shot prompt has neither history nor attachments, so the re-ask is a single user message
// with the prompt and the queued file. The document is named "none" because there is no chat.
TEST_F(OneShotDocumentTest, TheOneShotPromptAsksAgainWithTheQueuedFilesAlone) {
    ASSERT_TRUE(peer().script(
        Json::array({call_step({{"test_queue", "{}"}}), {{"text", "first"}}, {{"text", "with the file"}}}),
        testing::stored_key));
    EXPECT_EQ(call("agent_ask", {{"prompt", "read it"}}), (Json{{"ok", "with the file"}}));
    const Json requests = recorded();
    ASSERT_EQ(requests.size(), 3u);
    const Json second = body(requests[2]);
    EXPECT_FALSE(second.contains("tools"));
    EXPECT_EQ(second["instructions"], std::string(document_preamble));
    // No agent is named by the call, so the default model answers, where the chat turn above used
    // the agent's m-agent.
    EXPECT_EQ(second["model"], "m-default");
    EXPECT_EQ(
        json::dump(second["input"]),
        R"([{"content":[{"text":"read it","type":"input_text"},{"text":"Attached file: doc-none.txt\n\ndocument of none","type":"input_text"}],"role":"user"}])");
    EXPECT_EQ(infos(),
              std::vector<std::string>{R"([ask] 1 document(s) attached, re-asking with them: ["doc-none.txt"])"});

    // The re-ask fails this time. The caller gets its error, and "first" is not used as a fallback
    // answer.
    ASSERT_TRUE(
        peer().script(Json::array({call_step({{"test_queue", "{}"}}), {{"text", "first"}}, {{"failed", "busy"}}}),
                      testing::stored_key));
    EXPECT_EQ(call("agent_ask", {{"prompt", "again"}}),
              error(4603, "OpenAI document request failed: the response failed: busy"));
    EXPECT_EQ(runtime().in_flight->load(), 0u);
}

// Twenty turns with files at once, converted by a stand-in converter: a
// script that logs when it starts and ends and writes a "PDF" holding its
// source's bytes.
class ConcurrentDocumentTurnTest : public WithDocuments<ChatTurnTest> {
protected:
    static std::filesystem::path converter() { return documents_folder() / "fake-soffice.sh"; }
    static std::filesystem::path converter_log() { return documents_folder() / "fake-soffice.log"; }
    // Keeps the base fixture's options and changes only the program that converts office files.
    AgentRuntimeOptions runtime_options() const override {
        AgentRuntimeOptions options = ChatTurnTest::runtime_options();
        options.office_program = converter();
        return options;
    }
    void SetUp() override {
        // The log is only ever appended to, so lines of an earlier run would be counted by
        // conversions().
        std::filesystem::remove(converter_log());
        // The script keeps the value after --outdir and, as its source, the last of the other
        // arguments. flock makes each log line whole when several scripts write at once. The sleep
        // stretches each run so that too many at a time would overlap in the log. The output is
        // named in.pdf whatever the source is, and printf's "%%" writes a single "%".
        std::ofstream(converter())
            << "#!/bin/sh\n"
               "log='"
            << converter_log().string()
            << "'\n"
               "out=; in=\n"
               "while [ $# -gt 0 ]; do case \"$1\" in --outdir) out=\"$2\"; shift;; *) in=\"$1\";; esac; shift; done\n"
               "( flock 9; echo start >&9 ) 9>>\"$log\"\n"
               "sleep 0.1\n"
               "mkdir -p \"$out\"\n"
               "{ printf '%%PDF-1.4 '; cat \"$in\"; } > \"$out/in.pdf\"\n"
               "( flock 9; echo end >&9 ) 9>>\"$log\"\n";
        // Without the execute permission the script could not be started as a program.
        std::filesystem::permissions(converter(), std::filesystem::perms::owner_all);
        // Comes last, so the script is already in place when the base fixture sets up the runtime.
        WithDocuments<ChatTurnTest>::SetUp();
    }
    // The most conversions that ran at once, and how many ran.
    static std::pair<int, int> conversions() {
        // Each start raises the running count and each end lowers it. For start, start, end,
        // start, end, end the count goes 1, 2, 1, 2, 1, 0, which gives a maximum of 2 and 3
        // started.
        std::ifstream in(converter_log());
        int running = 0, most = 0, started = 0;
        for (std::string line; std::getline(in, line);) {
            if (line == "start") {
                ++started;
                most = std::max(most, ++running);
            } else {
                --running;
            }
        }
        return {most, started};
    }
};

// Every turn has its own chat and files whose text names the turn, so content that strayed from
// one turn into another would show up in the comparison.
TEST_F(ConcurrentDocumentTurnTest, TwentyTurnsWithThreeFilesEachSendOnlyTheirOwnAndConvertTwoAtATime) {
    constexpr int turns = 20;
    Json script = Json::array();
    // With twenty turns at once the order of requests is not known, so only the identical tool
    // calls are scripted as a list; the later answers are chosen by the kind of request.
    for (int i = 0; i < turns; ++i) script.push_back(call_step({{"test_queue", "{}"}}));
    ASSERT_TRUE(peer().script(script, testing::stored_key));
    // Each turn: its call, then its answer after the tool, then the re-ask.
    ASSERT_TRUE(peer().control(
        {{"afterToolStep", {{"text", "first answer"}}}, {"documentStep", {{"text", "from the files"}}}}));
    // The number is padded to twelve digits to keep the id's shape: 7 gives
    // d0000000-0000-4000-8000-000000000007.
    const auto chat_of = [](int i) { return fmt::format("d0000000-0000-4000-8000-{:012}", i); };
    // The turn's files as the model must get them, in the attachments' order.
    const auto files_of = [&](int i) {
        // The PDF is expected to be "%PDF-1.4 " and the DOCX's bytes, exactly what the converter
        // script writes, so it shows whose source was converted.
        const std::string n = std::to_string(i);
        return Json::array(
            {{{"text", "Read them"}, {"type", "input_text"}},
             {{"file_data", "data:application/pdf;base64," + util::base64::encode("%PDF-1.4 DOCX of turn " + n)},
              {"filename", "brief-" + n + ".pdf"},
              {"type", "input_file"}},
             {{"detail", "auto"},
              {"image_url", "data:image/png;base64," + util::base64::encode("PNG of turn " + n)},
              {"type", "input_image"}},
             {{"text", "Attached file: notes-" + n + ".txt\n\nnotes of turn " + n}, {"type", "input_text"}}});
    };
    std::vector<Json> ids;
    // All files are attached before the first thread starts, so the threads only read `ids`.
    for (int i = 0; i < turns; ++i) {
        const std::string n = std::to_string(i);
        ids.push_back(Json::array({attach(file("brief-" + n + ".docx", "DOCX of turn " + n)),
                                   attach(file("shot-" + n + ".png", "PNG of turn " + n)),
                                   attach(file("notes-" + n + ".txt", "notes of turn " + n))}));
    }
    std::vector<std::future<Json>> answers;
    for (int i = 0; i < turns; ++i) {
        // launch::async gives each turn a thread of its own instead of running it on get(). `i` is
        // copied because the loop changes it; the rest is captured by reference and outlives the
        // futures.
        answers.push_back(std::async(std::launch::async, [&, i] {
            return ask_from_agent_window(turn_args(testing::agent_ok, "Read them", Json::array(), ids[i], chat_of(i)));
        }));
    }
    // get() waits for each turn, so the recorded requests and the converter's log are complete
    // when they are read below.
    for (auto& answer : answers) EXPECT_EQ(answer.get(), (Json{{"ok", "from the files"}}));
    EXPECT_EQ(runtime().in_flight->load(), 0u);

    // Every request holds one turn's files and no other's: the tool turns
    // the attachments, the re-ask also the turn's queued document.
    std::map<int, std::pair<int, int>> seen;  // turn: (requests with tools, re-asks)
    for (const auto& request : recorded()) {
        const Json sent = body(request);
        const Json& content = sent["input"][0]["content"];
        // Stops the test before content[1] is read from something that is not a list or is too
        // short.
        ASSERT_TRUE(content.is_array() && content.size() >= 2) << sent.dump().substr(0, 500);
        // The PDF is the second part of both kinds of request, so its name tells which turn sent
        // it.
        const std::string name = content[1].value("filename", "");
        ASSERT_TRUE(name.starts_with("brief-")) << json::dump(sent["input"]).substr(0, 1500);
        // atoi stops at the first character that is not a digit: "brief-12.pdf" leaves "12.pdf",
        // which gives 12.
        const int i = std::atoi(name.substr(std::string("brief-").size()).c_str());
        SCOPED_TRACE(name);
        Json expected = files_of(i);
        // Whether tools are offered tells the two kinds apart. The re-ask must also end with the
        // document queued for this very chat.
        if (sent.contains("tools")) {
            ++seen[i].first;
        } else {
            ++seen[i].second;
            expected.push_back({{"text", "Attached file: doc-" + chat_of(i) + ".txt\n\ndocument of " + chat_of(i)},
                                {"type", "input_text"}});
        }
        EXPECT_EQ(content, expected);
    }
    // Each turn must turn up at least once; a missing one would otherwise go unnoticed by the loop
    // below.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(turns));
    for (const auto& [turn, counts] : seen) {
        SCOPED_TRACE(turn);
        // Two requests with tools (the call, then the follow-up with its result) and one re-ask,
        // which makes sixty requests in all.
        EXPECT_EQ(counts, std::make_pair(2, 1));
    }
    // The first message and the re-ask each convert the turn's DOCX.
    const auto [most, started] = conversions();
    // An upper bound and not an equality, as the timing decides whether two conversions really
    // overlap.
    EXPECT_LE(most, 2);
    // Twenty turns with two conversions each make forty: the re-ask converts the file anew and
    // does not reuse the first PDF.
    EXPECT_EQ(started, 2 * turns);
    // No session or conversion folder outlives its turn.
    const auto root = artifacts::artifacts_dir(m_harness.app());
    ASSERT_TRUE(root);
    EXPECT_EQ(testing::entries_left_in(*root), 0u);
}

}  // namespace
}  // namespace bc::plugins::agent
