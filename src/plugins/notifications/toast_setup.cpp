#include "plugins/notifications/toast_setup.hpp"

namespace bc::plugins::notifications::system_toast {

void install_backend(const platform::shell::AppHandle&) {
    // The session-bus backend is made and installed here once it is built;
    // without one, backend() stays null and the centre withholds every toast.
}

}  // namespace bc::plugins::notifications::system_toast
