/*
 * Answers a prompt in up to two rounds. The first asks the model with tools at hand; if those
 * tools queued documents, a second asks the same prompt again with the files in the message and no
 * tools, and its answer replaces the first. ask_for_agent() does this through run_turn() for a
 * stored agent, with history and attachments, and publishes the reply; ask() does it with the
 * default client and neither. Both raise the in-flight count before they check for shutdown, and
 * each request owns its tools, sessions and agent in a Conversation that is released on return.
 */
#include "plugins/agent/runtime/turn.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "plugins/agent/artifacts.hpp"
#include "plugins/agent/runtime/documents.hpp"
#include "plugins/agent/runtime/preambles.hpp"
#include "plugins/agent/tools/progress.hpp"
#include "plugins/agent/tools/registry.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/notifications/kinds/agent/lifecycle.hpp"
#include "runtime/runtime.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::agent {

namespace {

constexpr std::string_view turn_log_target = "brindlecourt_lib::plugins::agent::runtime";

using ReadSession = browser::agent_read::session::AgentReadSession;

// Raised for the life of one request, lowered exactly once however it ends.
class InFlightGuard {
public:
    // The guard keeps its own share of the counter, so lowering it at the end does not depend on
    // the runtime object still being there.
    explicit InFlightGuard(std::shared_ptr<std::atomic<std::size_t>> counter) : m_counter(std::move(counter)) {
        m_counter->fetch_add(1);
    }
    // A copy would lower the count twice for one raise, and an unsigned count would wrap from 0 to
    // its largest value.
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard() { m_counter->fetch_sub(1); }

private:
    std::shared_ptr<std::atomic<std::size_t>> m_counter;
};

types::error::Error turn_error(std::int32_t code, std::string message) { return {code, std::move(message)}; }

// Held while the observer below is replaced or copied, as a test sets it from one thread while a
// turn may read it on another.
std::mutex g_documents_observer_mutex;
testing::DocumentsObserver g_documents_observer;

// The request's objects, released when the request ends: the agent and its
// tools (with their context copies), the agent-read session (whose last
// reference closes its temporary tabs), the artifact session (whose last
// reference removes its folder) and the provider client.
struct Conversation {
    // Members are destroyed in reverse order: the agent and its tools let go first, then the
    // artifact session, and the read session last.
    std::shared_ptr<ReadSession> read_session = std::make_shared<ReadSession>();
    std::shared_ptr<artifacts::ArtifactSession> artifacts;
    DocumentOptions documents;
    tools::AgentToolContext context;
    llm::Agent agent;
};

// Reported wraps each tool so that its calls send progress; Silent leaves the tools as they are,
// for ask(), which has no chat.
enum class Progress { Reported, Silent };

Conversation make_conversation(const AgentRuntime& runtime, const platform::shell::AppHandle& app,
                               const AgentBridge& bridge, const db::state::DbState& db,
                               std::optional<std::string> chat_id, const llm::ProviderClient& client,
                               const std::string& model, Progress progress) {
    auto read_session = std::make_shared<ReadSession>();
    // One look-up of the root serves the session and the conversions.
    DocumentOptions documents;
    documents.work_root = artifacts::artifacts_dir(app);
    if (runtime.office_program) documents.convert.program = *runtime.office_program;
    // A new UUID names the folder for each request, so turns running at the same time do not share
    // one. Without a root the session is created with no folder.
    auto artifact_session = artifacts::ArtifactSession::in_folder(
        documents.work_root ? std::optional(*documents.work_root / uuid::new_v4()) : std::nullopt);
    tools::AgentToolContext context(app, bridge, db, std::move(chat_id));
    const tools::ToolExtras extras{client, model, runtime.summary_lock, read_session, artifact_session};
    std::vector<std::shared_ptr<const llm::Tool>> entries;
    for (auto& tool : tools::build_tools(context, extras)) {
        // Wrapped before the tool becomes an entry, so the model's calls pass through the progress
        // reporter to reach the tool itself.
        if (progress == Progress::Reported) tool = std::make_shared<tools::ProgressReportingTool>(tool, context);
        entries.push_back(std::make_shared<tools::ToolEntry>(std::move(tool)));
    }
    llm::Agent agent(client, {.model = model,
                              .preamble = std::string(tool_turn_preamble),
                              .turn_limit = agent_turn_limit,
                              .max_output_tokens = std::nullopt,
                              .tools = std::move(entries)});
    // The moves come last because the tools above are built from these same objects; the tools
    // keep what they took of them.
    return Conversation{std::move(read_session), std::move(artifact_session), std::move(documents), std::move(context),
                        std::move(agent)};
}

// The message with files, built on the blocking pool (reads and conversions
// block).
AgentResult<llm::UserMessage> document_message(std::string prompt, std::vector<std::filesystem::path> paths,
                                               const DocumentOptions& options) {
    // The caller's thread waits for the job to end. The lambda is mutable so that it can move the
    // prompt and paths on instead of copying them again.
    auto built = runtime::spawn_blocking([prompt = std::move(prompt), paths = std::move(paths), options]() mutable {
                     return build_document_message(std::move(prompt), std::move(paths), options);
                 }).wait();
    // There are two layers of failure. `built` is empty when the job itself gave no result, which
    // becomes code 500; an error from building the message lies inside it and is returned with its
    // own code.
    if (!built) return std::unexpected(turn_error(500, "Unexpected internal error"));
    return std::move(*built);
}

// ["a.txt", "b \"c\".pdf"]: the files' names, those without one left out.
std::string quoted_names(const std::vector<std::filesystem::path>& paths) {
    std::string out = "[";
    bool first = true;
    for (const auto& path : paths) {
        const std::string name = path.filename().native();
        // A path ending in a slash has an empty file name, and "/tmp/.." has "..": neither names a
        // file.
        if (name.empty() || name == "." || name == "..") continue;
        // Tied to the first name written, not the first path, so a name left out at the start
        // leaves no stray comma.
        if (!first) out += ", ";
        first = false;
        out += '"';
        // Made valid UTF-8 first, since a file name on disk may hold arbitrary bytes. Quotes and
        // backslashes are then escaped so that the end of each name stays clear.
        for (const char c : util::text::to_valid_utf8(name)) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// The second question: the documents, no tools, no turn limit.
Result<std::string> ask_with_documents(const llm::ProviderClient& client, const std::string& model,
                                       const std::vector<llm::HistoryMessage>& history, llm::UserMessage message) {
    // Without tools this agent cannot queue further documents, so a request is asked again once at
    // most. The error goes back without a code, because the callers use different ones.
    const llm::Agent agent(client, {.model = model,
                                    .preamble = std::string(document_preamble),
                                    .turn_limit = std::nullopt,
                                    .max_output_tokens = std::nullopt,
                                    .tools = {}});
    return agent.chat(history, std::move(message));
}

// The documents that tools queued, the queue emptied.
AgentResult<std::vector<std::filesystem::path>> take_documents(const tools::AgentToolContext& context) {
    auto documents = context.take_requested_documents();
    if (!documents) return std::unexpected(turn_error(4604, documents.error().message));
    testing::DocumentsObserver observer;
    {
        // Copied under the lock but called outside it, so an observer may itself call
        // set_documents_observer() without a deadlock.
        std::lock_guard lock(g_documents_observer_mutex);
        observer = g_documents_observer;
    }
    // Called for an empty list as well, so a test can also see that nothing was queued.
    if (observer) observer(context.chat_id(), *documents);
    return std::move(*documents);
}

}  // namespace

// Only the check trims; the prompt is sent to the model as it was given.
bool is_blank(std::string_view text) { return util::text::trim(text).empty(); }

AgentResult<std::string> run_turn(const AgentRuntime& runtime, const platform::shell::AppHandle& app,
                                  const db::state::DbState& db, const AgentBridge& bridge, const ChatTurn& turn) {
    // Checked before the provider look-up, so a blank prompt gives 4602 even when the agent does
    // not exist.
    if (is_blank(turn.prompt)) return std::unexpected(turn_error(4602, "Prompt is empty"));
    auto provider = BC_TRY(provider_for_turn(db, turn.agent_id, runtime.limits, provider_clients()));

    Conversation conversation =
        make_conversation(runtime, app, bridge, db, turn.chat_id, provider.client, provider.model, Progress::Reported);
    std::vector<llm::HistoryMessage> history;
    history.reserve(turn.history.size());
    for (const auto& message : turn.history) {
        // Any role other than "assistant" is sent as the user's, including one this code does not
        // know.
        history.push_back({message.role == "assistant" ? llm::Role::Assistant : llm::Role::User, message.content});
    }
    // Without attachments the message is plain text and needs no job on the blocking pool.
    auto message =
        BC_TRY(turn.attachments.empty() ? AgentResult<llm::UserMessage>(llm::UserMessage::text(turn.prompt))
                                        : document_message(turn.prompt, turn.attachments, conversation.documents));
    auto answer = conversation.agent.chat(history, std::move(message));
    if (!answer) {
        const std::string& code = answer.error().code();
        std::string text = answer.error().to_string();
        // The key may have changed outside the application: read it again.
        if (code == llm::answered_status_code(401) || code == llm::answered_status_code(403)) {
            // Drops only the kept client. This turn still fails with 4614 and is not tried again;
            // a later turn has to build its client anew.
            provider_clients().forget(provider.cache_key);
        }
        return std::unexpected(turn_error(4614, "OpenAI request failed: " + std::move(text)));
    }
    // Reached only after a successful answer: when the model fails, documents its tools had queued
    // go away with the conversation.
    auto requested = take_documents(conversation.context);
    if (!requested) return std::unexpected(std::move(requested).error());
    if (requested->empty()) return std::move(*answer);

    // The attachments first, then each requested file not already among them.
    std::vector<std::filesystem::path> documents = turn.attachments;
    // Attachments [a] and requests [a, b, b] give [a, b], so repeated requests are dropped too.
    // Paths are compared as written, without asking the file system: "/x/a" and "/x/./a" count as
    // two.
    for (auto& path : *requested) {
        if (std::find(documents.begin(), documents.end(), path) == documents.end())
            documents.push_back(std::move(path));
    }
    // Must run before the list is moved into the message below. The number counts every path, so
    // it can exceed the names shown. The tests find this record by the word "re-asking".
    log::info(turn_log_target, "[ask_for_agent] {} document(s) attached, re-asking with them: {}", documents.size(),
              quoted_names(documents));
    auto with_documents = BC_TRY(document_message(turn.prompt, std::move(documents), conversation.documents));
    // Gets the same history as the first question. The first answer is not added to it, so the
    // model does not see what it said before.
    auto second = ask_with_documents(provider.client, provider.model, history, std::move(with_documents));
    if (!second) {
        return std::unexpected(turn_error(4614, "OpenAI document request failed: " + second.error().to_string()));
    }
    return std::move(*second);
}

AgentResult<std::string> ask_for_agent(const AgentRuntime& runtime, const platform::shell::AppHandle& app,
                                       const db::state::DbState& db, const AgentBridge& bridge, ChatTurn turn,
                                       BlocksNewWork blocks_new_work) {
    // Raised before the shutdown check. In the other order, shutdown could begin between the two
    // and see a count of 0 while this request goes on.
    InFlightGuard in_flight(runtime.in_flight);
    if (blocks_new_work()) return std::unexpected(turn_error(4628, "Application is shutting down"));
    auto answer = run_turn(runtime, app, db, bridge, turn);
    if (answer) {
        // The lookup blocks on the database; it reports nothing back.
        (void)runtime::spawn_blocking([app, chat_id = turn.chat_id, text = *answer] {
            notifications::kinds::agent::lifecycle::publish_reply(app, chat_id, text);
        }).wait();
    }
    return answer;
}

AgentResult<std::string> ask(const AgentRuntime& runtime, const platform::shell::AppHandle& app,
                             const AgentBridge& bridge, const db::state::DbState& db, const std::string& prompt,
                             BlocksNewWork blocks_new_work) {
    InFlightGuard in_flight(runtime.in_flight);
    if (blocks_new_work()) return std::unexpected(turn_error(4628, "Application is shutting down"));
    if (is_blank(prompt)) return std::unexpected(turn_error(4602, "Prompt is empty"));
    // A missing client has two causes. With no error recorded the key was not set; otherwise the
    // recorded error says why the client could not be made.
    if (!runtime.default_client) {
        if (!runtime.default_client_error) {
            return std::unexpected(
                turn_error(4601, "OPENAI_API_KEY is not set. Add it to the environment before starting the app."));
        }
        return std::unexpected(
            turn_error(4601, "Failed to initialize OpenAI client: " + *runtime.default_client_error));
    }
    // No chat id and silent tools, as this question belongs to no chat.
    Conversation conversation = make_conversation(runtime, app, bridge, db, std::nullopt, *runtime.default_client,
                                                  runtime.default_model, Progress::Silent);
    auto answer = conversation.agent.chat({}, llm::UserMessage::text(prompt));
    // One-shot failures use 4603 where a chat turn uses 4614. The default client does not come
    // from provider_clients(), so a 401 has no kept client to forget here.
    if (!answer) return std::unexpected(turn_error(4603, "OpenAI request failed: " + answer.error().to_string()));
    // There are no attachments to merge with, so the queued list is used as it comes.
    auto requested = BC_TRY(take_documents(conversation.context));
    if (requested.empty()) return std::move(*answer);
    log::info(turn_log_target, "[ask] {} document(s) attached, re-asking with them: {}", requested.size(),
              quoted_names(requested));
    auto with_documents = BC_TRY(document_message(prompt, std::move(requested), conversation.documents));
    auto second = ask_with_documents(*runtime.default_client, runtime.default_model, {}, std::move(with_documents));
    if (!second) {
        return std::unexpected(turn_error(4603, "OpenAI document request failed: " + second.error().to_string()));
    }
    return std::move(*second);
}

namespace testing {
// An empty observer switches the reporting off. A turn that has already copied the previous one
// may still call it after this returns, so what it captured must live long enough.
void set_documents_observer(DocumentsObserver observer) {
    std::lock_guard lock(g_documents_observer_mutex);
    g_documents_observer = std::move(observer);
}
}  // namespace testing

}  // namespace bc::plugins::agent
