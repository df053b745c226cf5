/*
 * Picks the clipboard backend from the environment. A non-empty DISPLAY selects X11, and a failure
 * to connect is returned without falling back to memory; WAYLAND_DISPLAY decides only whether a
 * line is logged.
 */
#include <cstdlib>

#include "platform/os/pasteboard/pasteboard.hpp"
#include "util/log.hpp"

namespace bc::platform::os::pasteboard {

Result<std::unique_ptr<Pasteboard>> open_system_pasteboard() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') return open_x11_pasteboard(display);
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
        log::info(log_target, "[clipboard] Wayland without XWayland: the clipboard is the application's own");
    }
    return std::unique_ptr<Pasteboard>(open_memory_pasteboard());
}

}  // namespace bc::platform::os::pasteboard
