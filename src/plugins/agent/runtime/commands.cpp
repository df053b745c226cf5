/*
 * Turns each agent command of the front end into a call of the agent's own functions and their
 * result into a reply. handle_command picks the case by command id, takes the shared objects
 * (runtime, bridge, database, attachment registry) from the call's state and reads the arguments
 * by name. An argument that cannot be read and an error from the agent both come back as replies.
 * describe_type separately supplies the descriptions of the types these commands and events carry.
 */
#include "plugins/agent/runtime/commands.hpp"

#include "platform/shell/app_handle.hpp"
#include "plugins/agent/attachments.hpp"
#include "plugins/agent_bridge/types.hpp"
#include "plugins/agent/runtime/attachment_commands.hpp"
#include "plugins/agent/runtime/provider.hpp"
#include "plugins/agent/runtime/turn.hpp"
#include "plugins/agent/tools/progress.hpp"

namespace bc::plugins::agent::commands {

using dispatch::CommandCall;
using dispatch::CommandId;
using dispatch::Reply;

namespace {

// Takes the result by value so that the answer's text or the error can be moved into the reply.
Reply agent_reply(agent::AgentResult<std::string> result) {
    if (!result) return Reply::error(std::move(result).error());
    return Reply::value(Json(std::move(*result)));
}

// The same for picked files, which json::write turns into a list; no files gives an empty list,
// not an error.
Reply agent_reply(std::expected<std::vector<agent::AgentAttachmentPick>, types::error::Error> result) {
    if (!result) return Reply::error(std::move(result).error());
    return Reply::value(json::write(*result));
}

}  // namespace

// Runs one command to its end and returns its reply. Only the two asking commands receive
// blocks_new_work; listing models, attachments and bridge answers go on without consulting it
// here.
Reply handle_command(CommandCall& call, BlocksNewWork blocks_new_work) {
    switch (call.id()) {
        case CommandId::agent_ask:
            return agent_reply(agent::ask(call.state<agent::AgentRuntime>(), call.app(),
                                          call.state<agent::AgentBridge>(), call.state<plugins::db::state::DbState>(),
                                          call.required<std::string>("prompt"), blocks_new_work));
        case CommandId::agent_ask_for_chat: {
            // Read with `read` and not `required`, so a malformed history becomes an argument
            // error before any attachment is looked up.
            auto history = call.read<std::vector<agent::AgentChatHistoryMessage>>("history");
            if (!history) return Reply::argument_error(history.error());
            const auto window = call.window();
            // A window that is gone has no label: its ids are nobody's (4651).
            const std::string label = window ? window->label() : std::string();
            // The front end sends ids, and only the registry turns them into paths, for the
            // calling window's label. One id that fails to resolve fails the whole turn before a
            // request is made.
            auto paths = call.state<agent::AgentAttachmentRegistry>().resolve_all(
                label, call.required<std::vector<std::string>>("attachments"));
            if (!paths) return Reply::error(std::move(paths).error());
            // History and paths are moved, so neither may be used after this line.
            agent::ChatTurn turn{call.required<std::string>("agentId"), call.required<std::string>("chatId"),
                                 call.required<std::string>("prompt"), std::move(**history), std::move(*paths)};
            return agent_reply(agent::ask_for_agent(call.state<agent::AgentRuntime>(), call.app(),
                                                    call.state<plugins::db::state::DbState>(),
                                                    call.state<agent::AgentBridge>(), std::move(turn),
                                                    blocks_new_work));
        }
        case CommandId::agent_list_provider_models: {
            const auto& db = call.state<plugins::db::state::DbState>();
            // The agent's id decides which provider is asked; an unusual one ends here as an error
            // reply, not as an empty list.
            auto models = agent::list_provider_models_for_agent(db, call.required<std::string>("agentId"));
            if (!models) return Reply::error(std::move(models).error());
            Json list = Json::array();
            for (const auto& model : *models) list.push_back(agent::to_json_value(model));
            return Reply::value(std::move(list));
        }
        case CommandId::agent_pick_attachments:
            return agent_reply(
                agent::attachments::pick_attachments(call.app(), call.state<agent::AgentAttachmentRegistry>(),
                                                     call.state<plugins::db::state::DbState>(), call.window()));
        case CommandId::agent_register_attachment_paths: {
            // A window that is gone is passed on as no label, which cannot equal "main", so the
            // registration is refused.
            const auto window = call.window();
            return agent_reply(agent::attachments::register_attachment_paths(
                call.state<agent::AgentAttachmentRegistry>(),
                window ? std::optional<std::string>(window->label()) : std::nullopt,
                call.required<std::vector<std::string>>("paths")));
        }
        case CommandId::agent_bridge_resolve: {
            // The answer to an operation the agent asked of the front end. Its shape is checked
            // first; only then is the waiting request looked up by requestId.
            auto result = call.read<agent::bridge::AgentBridgeCommandResult>("result");
            if (!result) return Reply::argument_error(result.error());
            // The command's variant and the bridge's result are different types, so the
            // alternative held is moved from one into the other.
            auto answer = std::visit([](auto value) { return agent::bridge::AgentBridgeResult(std::move(value)); },
                                     std::move((**result).value));
            auto resolved =
                call.state<agent::AgentBridge>().resolve(call.required<std::string>("requestId"), std::move(answer));
            return resolved ? Reply::null() : Reply::error(std::move(resolved).error());
        }
        // The counterpart of resolve: the operation failed in the front end, and its message is
        // handed to the bridge under the same requestId. An error from the bridge itself becomes
        // the reply.
        case CommandId::agent_bridge_reject: {
            auto rejected = call.state<agent::AgentBridge>().reject(call.required<std::string>("requestId"),
                                                                    call.required<std::string>("message"));
            return rejected ? Reply::null() : Reply::error(std::move(rejected).error());
        }
        // Ids of other plugins' commands end here.
        default: return Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    // Built once, on the first call. A type missing from this table is not found by name, so a new
    // public type of the agent needs an entry here.
    static const json::NamedEntry entries[] = {
        json::named_entry<agent::AgentAttachmentPick>(),
        json::named_entry<agent::AgentChatHistoryMessage>(),
        json::named_entry<agent::AgentProviderModel>(),
        json::named_entry<agent::bridge::AgentBridgeCommandResult>(),
        json::named_entry<agent::bridge::AgentOperationRequestEvent>(),
        json::named_entry<agent::bridge::AgentOperationTimeoutEvent>(),
        json::named_entry<agent::tools::AgentToolProgressEvent>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::agent::commands
