#include "plugins/tooltip/commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/shell/app.hpp"
#include "types/tooltip.hpp"
#include "util/failure.hpp"

namespace bc::plugins::tooltip::commands {

namespace {

using types::error::TooltipError;
using TooltipKind = types::error::TooltipError::Kind;

// A record or enumeration argument is read here, and refused in the
// dispatcher's words, as the dispatcher refuses the plain ones.
template <class T>
Result<T> commands_read_argument(dispatch::CommandCall& call, std::string_view key, Result<T> (*reader)(const Json&),
                                 const Json& value) {
    auto read = reader(value);
    if (!read) return std::unexpected(platform::shell::invalid_args(key, call.name(), read.error().to_string()));
    return std::move(*read);
}

dispatch::Reply commands_reply(native::TooltipResult<Json> result) {
    if (!result) {
        return dispatch::Reply::error(result.error().to_error());
    }
    return dispatch::Reply::value(std::move(*result));
}

dispatch::Reply commands_create(dispatch::CommandCall& call) {
    auto position = types::tooltip::TooltipPosition::Cursor;
    if (const Json* given = call.get<Json>("position")) {
        auto read = commands_read_argument(call, "position", &types::tooltip::read_position, *given);
        if (!read) {
            return dispatch::Reply::argument_error(read.error());
        }
        position = *read;
    }
    const platform::shell::AppHandle app = call.app();
    auto job = [app, parent = call.window(), x = call.required<std::int32_t>("x"), y = call.required<std::int32_t>("y"),
                text = call.required<std::string>("text"), position]() -> native::TooltipResult<Json> {
        auto made = BC_TRY(native::create_tooltip_inner(app, parent, x, y, text, position));
        return types::tooltip::write_tooltip(made);
    };
    return commands_reply(run_sync_on_main(app, std::move(job), LateRun::Drop));
}

dispatch::Reply commands_delete(dispatch::CommandCall& call) {
    auto tooltip =
        commands_read_argument(call, "tooltip", &types::tooltip::read_tooltip, call.required<Json>("tooltip"));
    if (!tooltip) {
        return dispatch::Reply::argument_error(tooltip.error());
    }
    const platform::shell::AppHandle app = call.app();
    auto job = [app, id = tooltip->id]() -> native::TooltipResult<Json> {
        native::delete_tooltip_inner(app, id);
        return Json(nullptr);
    };
    return commands_reply(run_sync_on_main(app, std::move(job), LateRun::Run));
}

}  // namespace

native::TooltipResult<Json> run_sync_on_main(const platform::shell::AppHandle& app,
                                             std::function<native::TooltipResult<Json>()> job, LateRun late) {
    // Once the loop has ended the shell would run the step here, on a thread
    // the window server refuses; its refusal to post is the answer instead.
    if (!app.is_running()) {
        if (auto posted = app.run_on_main([] {}); !posted) {
            return std::unexpected(TooltipError(TooltipKind::Dispatch, posted.error().to_string()));
        }
    }
    // Shared with the step, which may still run after this wait gave up.
    auto outcome = std::make_shared<std::optional<native::TooltipResult<Json>>>();
    auto ran =
        app.call_on_main([outcome, job = std::move(job)] { *outcome = job(); }, main_thread_wait, late == LateRun::Run);
    if (!ran) {
        auto& failure = ran.error();
        if (failure.kind == platform::shell::MainCallFailure::NotPosted) {
            return std::unexpected(TooltipError(TooltipKind::Dispatch, std::move(failure.text)));
        }
        return std::unexpected(TooltipError(TooltipKind::MainThreadDropped, std::move(failure.text)));
    }
    if (!outcome->has_value()) {
        return std::unexpected(TooltipError(TooltipKind::MainThreadDropped, "the step ended without a result"));
    }
    return std::move(**outcome);
}

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    switch (call.id()) {
        case dispatch::CommandId::create_tooltip: return commands_create(call);
        case dispatch::CommandId::delete_tooltip: return commands_delete(call);
        default: return dispatch::Reply::not_available();
    }
}

}  // namespace bc::plugins::tooltip::commands
