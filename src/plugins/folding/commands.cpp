/*
 * Answers the fold_main_window command by looking up the main window and handing it to
 * window_fold; other command ids get not_available. A null reply means the fold was accepted or
 * ignored as already running, not that it has finished.
 */
#include "plugins/folding/commands.hpp"

#include "plugins/folding/common.hpp"
#include "plugins/folding/window_fold.hpp"

namespace bc::plugins::folding::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    switch (call.id()) {
        case dispatch::CommandId::fold_main_window: {
            const auto app = call.app();
            auto main = common::get_main_window(app);
            if (!main) return dispatch::Reply::error(main.error());
            if (auto folded = window_fold::fold_window_inner(app, *main); !folded) {
                return dispatch::Reply::error(folded.error());
            }
            return dispatch::Reply::null();
        }
        default: return dispatch::Reply::not_available();
    }
}

}  // namespace bc::plugins::folding::commands
