#pragma once

// The exit's front-end commands, for the dispatcher. All are synchronous and
// reply JSON null. The dispatcher decodes the arguments (a missing or
// mistyped one fails the call with the shell's argument error before a
// handler runs) and passes the calling web view's label.

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::app_exit::commands {

struct RequestAppExitArgs {
    bool confirm = false;
    std::optional<std::int32_t> exit_code;
};

struct ConfirmAppExitArgs {
    bool confirmed = false;
};

struct ConfirmAppExitPreparedArgs {
    std::uint64_t request_id = 0;
    bool succeeded = false;
};

constexpr auto json_record(json::Tag<RequestAppExitArgs>) {
    using namespace bc::json;
    return record<RequestAppExitArgs>("RequestAppExitArgs", Unknown::Ignore,
                                      field("confirm", &RequestAppExitArgs::confirm),
                                      field("exitCode", &RequestAppExitArgs::exit_code));
}

constexpr auto json_record(json::Tag<ConfirmAppExitArgs>) {
    using namespace bc::json;
    return record<ConfirmAppExitArgs>("ConfirmAppExitArgs", Unknown::Ignore,
                                      field("confirmed", &ConfirmAppExitArgs::confirmed));
}

constexpr auto json_record(json::Tag<ConfirmAppExitPreparedArgs>) {
    using namespace bc::json;
    return record<ConfirmAppExitPreparedArgs>("ConfirmAppExitPreparedArgs", Unknown::Ignore,
                                              field("requestId", &ConfirmAppExitPreparedArgs::request_id),
                                              field("succeeded", &ConfirmAppExitPreparedArgs::succeeded));
}

// request_exit(skip confirmation = !confirm, exitCode or 0, "frontend-command").
Json request_app_exit(const platform::shell::AppHandle& app, std::string_view webview_label,
                      const RequestAppExitArgs& args);

// The answer to "app-exit-confirm-requested".
Json confirm_app_exit(const platform::shell::AppHandle& app, std::string_view webview_label,
                      const ConfirmAppExitArgs& args);

// The answer to "app-exit-prepare-requested"; counts only from the web view
// "main" (from any other the call is ignored, still null).
Json confirm_app_exit_prepared(const platform::shell::AppHandle& app, std::string_view webview_label,
                               const ConfirmAppExitPreparedArgs& args);

}  // namespace bc::app_exit::commands
