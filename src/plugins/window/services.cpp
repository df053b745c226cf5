#include "plugins/window/services.hpp"

#include "platform/shell/service_state.hpp"

namespace bc::plugins::window {

void install(platform::shell::Builder& builder, std::shared_ptr<WindowServices> services) {
    platform::shell::give_service(builder, std::move(services));
}

WindowServices& services_of(const platform::shell::AppHandle& app) {
    return platform::shell::service_of<WindowServices>(app);
}

}  // namespace bc::plugins::window
