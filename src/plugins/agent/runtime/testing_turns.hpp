#pragma once

// For the chat-turn tests: the test tools (one queues a document, one fails,
// one waits at a gate), the turn fixture with its request helpers, the
// one-shot fixture, and turns with files asked from an agent window.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/app_exit/exit.hpp"
#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/runtime/turn.hpp"
#include "plugins/agent/tools/registry.hpp"
#include "plugins/notifications/kinds/query/query.hpp"
#include "plugins/notifications/services.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::agent::turn_testing {

using testing::turn_chat;

// Holds a test tool's call until the test lets it go.
struct ToolGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
inline ToolGate& tool_gate() {
    static ToolGate gate;
    return gate;
}

// The folder of the documents the test tool queues and of the tests' files,
// one per test process, removed as the process ends.
struct DocumentsFolder {
    std::filesystem::path path;
    ~DocumentsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
inline std::filesystem::path documents_folder() {
    static const DocumentsFolder folder{[] {
        auto made = std::filesystem::path(::testing::TempDir()) / ("turn-documents-" + std::to_string(::getpid()));
        std::filesystem::create_directories(made);
        return std::filesystem::canonical(made);
    }()};
    return folder.path;
}
inline std::filesystem::path queued_document(const std::string& chat) {
    return documents_folder() / ("doc-" + chat + ".txt");
}

// The tools a test adds: one queues a document named by its chat (written
// first: "document of {chat}"), one fails, one waits at the gate.
class TestTool final : public tools::AgentTool {
public:
    enum class Kind { Queue, Fail, Wait };
    TestTool(Kind kind, tools::AgentToolContext context) : m_kind(kind), m_context(std::move(context)) {}
    std::string name() const override {
        return m_kind == Kind::Queue ? "test_queue" : m_kind == Kind::Fail ? "test_fail" : "test_wait";
    }
    llm::ToolDefinition definition(std::string_view) const override {
        return {name(), "A tool of the test.", {{"type", "object"}, {"properties", nlohmann::json::object()}}};
    }
    Result<Json> read_arguments(const Json& arguments) const override { return arguments; }
    tools::ToolResult<Json> call(const Json&) const override {
        if (m_kind == Kind::Fail) return std::unexpected(tools::AgentToolError{"the test tool failed"});
        if (m_kind == Kind::Wait) {
            ToolGate& gate = tool_gate();
            std::unique_lock lock(gate.mutex);
            gate.entered = true;
            gate.changed.notify_all();
            // Bounded: a turn held here by mistake ends the test, not the run.
            gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.released; });
            return Json("waited");
        }
        const std::string chat = m_context.chat_id().value_or("none");
        std::ofstream(queued_document(chat)) << "document of " << chat;
        if (auto queued = m_context.request_document(queued_document(chat)); !queued) {
            return std::unexpected(queued.error());
        }
        return Json("queued");
    }

private:
    Kind m_kind;
    tools::AgentToolContext m_context;
};

class ChatTurnTest : public testing::AgentFixture {
protected:
    std::string extra_seed() const override { return testing::turn_chat_seed(); }
    // The agent replies the notification store holds (their context is not
    // the active one of the notification centre, so no event is sent).
    std::vector<Json> published() const {
        std::vector<Json> out;
        for (const auto& envelope : notifications::services_of(this->m_harness.app()).journal.list()) {
            if (envelope.id.starts_with("agent:reply:")) out.push_back(envelope.payload.value_or(Json()));
        }
        return out;
    }
    std::vector<Json> progress_events() const {
        std::vector<Json> out;
        for (const auto& event : events()) {
            if (event["event"] == "agent-tool-progress-event") out.push_back(event);
        }
        return out;
    }
    void SetUp() override {
        AgentFixture::SetUp();
        if (IsSkipped()) return;
        // As start-up does: the notification kinds read through the database state.
        notifications::kinds::query::install(
            [](const platform::shell::AppHandle& handle, std::string_view sql,
               const notifications::kinds::query::Params& params) -> std::optional<Result<db::connection::Rows>> {
                const auto* state = handle.try_state<db::state::DbState>();
                if (state == nullptr) return std::nullopt;
                return state->readonly_statement(std::string(sql), params);
            });
        tools::testing::set_extra_tools([](const tools::AgentToolContext& context) {
            return std::vector<std::shared_ptr<const tools::AgentTool>>{
                std::make_shared<TestTool>(TestTool::Kind::Queue, context),
                std::make_shared<TestTool>(TestTool::Kind::Fail, context),
                std::make_shared<TestTool>(TestTool::Kind::Wait, context)};
        });
    }
    void TearDown() override {
        tools::testing::set_extra_tools({});
        testing::set_documents_observer({});
        notifications::kinds::query::install({});
        app_exit::exit::testing::reset();
        AgentFixture::TearDown();
    }

    static Json turn_args(std::string agent, std::string prompt, Json history = Json::array(),
                          Json attachments = Json::array(), std::string chat = turn_chat) {
        return Json{{"agentId", std::move(agent)},
                    {"chatId", std::move(chat)},
                    {"prompt", std::move(prompt)},
                    {"history", std::move(history)},
                    {"attachments", std::move(attachments)}};
    }
    static Json call_step(std::vector<std::pair<std::string, std::string>> calls) {
        Json list = Json::array();
        for (auto& [name, arguments] : calls) list.push_back({{"name", name}, {"arguments", arguments}});
        return Json{{"calls", list}};
    }
    Json recorded() { return peer().requests().value(); }
    static Json body(const Json& request) { return json::parse(request["body"].get<std::string>()).value(); }
};

class OneShotTest : public ChatTurnTest {
protected:
    AgentRuntimeOptions runtime_options() const override {
        AgentRuntimeOptions options;
        options.getenv = [](std::string_view name) -> std::optional<std::string> {
            if (name == "OPENAI_API_KEY") return std::string(testing::stored_key);
            if (name == "OPENAI_MODEL") return std::string("m-default");
            return std::nullopt;
        };
        options.default_endpoint = peer().base();
        return options;
    }
};

// Turns with files: an agent window to ask from, the local data folder in
// the test's folder, and the tests' files.
template <class Base>
class WithDocuments : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped()) return;
        platform::shell::WindowConfig config;
        config.label = "agent";
        config.focus = false;
        ASSERT_TRUE(this->m_harness.app().create_window(config));
        if (const char* old = ::getenv("XDG_DATA_HOME")) m_old_xdg = old;
        ::setenv("XDG_DATA_HOME", (documents_folder() / "xdg").c_str(), 1);
        m_log = log::testing::process_capture();
        (void)m_log->take();
    }
    void TearDown() override {
        if (m_old_xdg) {
            ::setenv("XDG_DATA_HOME", m_old_xdg->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        Base::TearDown();
    }
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        std::ofstream(documents_folder() / name, std::ios::binary) << bytes;
        return documents_folder() / name;
    }
    std::string attach(const std::filesystem::path& path) {
        return this->m_harness.app().template state<AgentAttachmentRegistry>().register_path(path, "agent");
    }
    Json ask_from_agent_window(const Json& payload) { return this->call_from("agent", "agent_ask_for_chat", payload); }
    std::vector<std::string> infos() const {
        std::vector<std::string> out;
        for (const auto& record : m_log->records()) {
            if (record.level == log::Level::Info && record.message.find("re-asking") != std::string::npos) {
                out.push_back(record.message);
            }
        }
        return out;
    }
    std::optional<std::string> m_old_xdg;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
};

}  // namespace bc::plugins::agent::turn_testing
