/*
 * Answers the listing of a provider's models itself, from the database state and the agent id in
 * the call, and hands every other command id to the agent plugin's own handler.
 */
#include "lib/dispatch/agent_commands.hpp"

#include "plugins/agent/commands.hpp"
#include "plugins/agent/runtime/provider.hpp"

namespace bc::dispatch::agent_commands {

namespace agent = plugins::agent;

Reply handle_command(CommandCall& call) {
    switch (call.id()) {
        case CommandId::agent_list_provider_models: {
            const auto& db = call.state<plugins::db::state::DbState>("dbState");
            auto models = agent::list_provider_models_for_agent(db, call.required<std::string>("agentId"));
            // A failed lookup becomes the command's error reply, with the failure moved into it.
            if (!models) return Reply::error(std::move(models).error());
            // Starts as an array, so an agent without models gets [] and not null.
            Json list = Json::array();
            for (const auto& model : *models) list.push_back(agent::to_json_value(model));
            return Reply::value(std::move(list));
        }
        default:
            return agent::commands::handle_command(call);
    }
}

}  // namespace bc::dispatch::agent_commands
