#include "plugins/browser/script_requests.hpp"

#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"

namespace bc::plugins::browser::scripts {
namespace {

std::expected<void, types::error::Error> run(const telegram::ProbeRequestSpec& spec) {
    auto call = telegram::to_call(spec);
    if (!call)
        return std::unexpected(
            types::error::Error{telegram::code(call.error()), std::string(telegram::message(call.error()))});
    // In the tabs of the services record, where the messenger's tab is.
    store::execute_pinned_script_in_tab(*services::installed()->tabs, messenger_tab_id, call->code, call->script_url);
    return {};
}

}  // namespace

std::expected<void, types::error::Error> execute_browser_script(ScriptInputs input) {
    return run(telegram::to_spec(std::move(input.request)));
}

std::expected<void, types::error::Error> execute_telegram_agent_request(telegram::AgentTelegramProbeRequest request) {
    return run(telegram::to_spec(std::move(request)));
}

}  // namespace bc::plugins::browser::scripts
