/*
 * Makes the D-Bus toast backend from the session bus address and the application's name and
 * identifier, then hands it to os::install. A failure to make it ends in a warning, so set-up goes
 * on without toasts.
 */
#include "plugins/notifications/toast_setup.hpp"

#include "context/identity.hpp"
#include "platform/os/notifications/dbus/dbus_backend.hpp"
#include "platform/os/notifications/toast_backend.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::system_toast {

void install_backend(const platform::shell::AppHandle&) {
    namespace os = platform::os::notifications;
    // A test that installed its own backend keeps it.
    if (os::backend()) return;
    auto made = os::make_dbus_backend(os::DbusOptions{
        os::session_bus_address_from_environment(),
        std::string(context::app_name),
        std::string(context::app_identifier),
    });
    if (!made) {
        log::warn(log_target, "[install_backend] system toasts are off: {}", made.error().to_string());
        return;
    }
    // Moved out of the result, so made holds nothing useful afterwards.
    os::install(std::move(*made));
}

}  // namespace bc::plugins::notifications::system_toast
