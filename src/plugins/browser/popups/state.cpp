#include "plugins/browser/popups/state.hpp"

namespace bc::plugins::browser::popups::state {

Registry& POPUPS() {
    // Never destroyed: engine objects must not be released at process exit.
    static auto* registry = new Registry;
    return *registry;
}

}  // namespace bc::plugins::browser::popups::state
