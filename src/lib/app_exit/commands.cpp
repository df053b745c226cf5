/*
 * Turns the argument structs into calls on the exit flow and replies null whatever came of them,
 * so the reply does not tell whether an exit began.
 */
#include "lib/app_exit/commands.hpp"

#include "lib/app_exit/exit.hpp"
#include "platform/shell/app_handle.hpp"

namespace bc::app_exit::commands {

Json request_app_exit(const platform::shell::AppHandle& app, std::string_view webview_label,
                      const RequestAppExitArgs& args) {
    (void)webview_label;
    // The flag is inverted: confirm = true becomes skip_confirmation = false, so the front end is
    // asked first.
    exit::request_exit(app, !args.confirm, args.exit_code.value_or(0), "frontend-command");
    return Json();
}

Json confirm_app_exit(const platform::shell::AppHandle& app, std::string_view webview_label,
                      const ConfirmAppExitArgs& args) {
    (void)webview_label;
    exit::resolve_confirmation(app, args.confirmed);
    return Json();
}

Json confirm_app_exit_prepared(const platform::shell::AppHandle& app, std::string_view webview_label,
                               const ConfirmAppExitPreparedArgs& args) {
    (void)app;
    if (webview_label == "main") exit::ack_prepare(args.request_id, args.succeeded);
    return Json();
}

}  // namespace bc::app_exit::commands
