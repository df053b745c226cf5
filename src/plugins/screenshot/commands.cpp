#include "plugins/screenshot/commands.hpp"

#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/db/queries/reads/reads.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/screenshot/capture.hpp"
#include "plugins/screenshot/common.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::screenshot::commands {

namespace reads = plugins::db::queries::reads;

namespace {

constexpr std::string_view command_log_target = "brindlecourt_lib::plugins::screenshot";

using types::error::Error;
using types::error::ScreenshotError;

std::expected<std::string, Error> context_of(const platform::shell::AppHandle& app, const std::string& app_id) {
    auto* db = app.try_state<db::state::DbState>();
    if (db == nullptr) {
        return std::unexpected(
            ScreenshotError(ScreenshotError::Kind::SaveFailed, "database is unavailable").to_error());
    }
    auto rows = db->readonly_query(std::string(reads::canvas_app_context_sql), {Json(app_id)});
    if (!rows) {
        return std::unexpected(ScreenshotError(ScreenshotError::Kind::SaveFailed, rows.error().to_string()).to_error());
    }
    if (!rows->empty() && rows->front().is_object()) {
        const auto it = rows->front().find("context_id");
        if (it != rows->front().end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected(ScreenshotError(ScreenshotError::Kind::SaveFailed, "screenshot app not found").to_error());
}

// The nine steps; the first failure is the reply and nothing is written.
dispatch::Reply make_screenshot(dispatch::CommandCall& call) {
    const auto& app_id = call.required<std::string>("appId");
    const auto& capture_id = call.required<std::string>("captureId");
    const std::int32_t width = call.required<std::int32_t>("cropWidth");
    const std::int32_t height = call.required<std::int32_t>("cropHeight");
    // cropX and cropY are read by the dispatcher and not used: the whole page is captured.
    auto canonical = screenshot_uuid(app_id);
    if (!canonical) return dispatch::Reply::error(canonical.error());
    auto local_data = browser::paths::app_local_data_path();
    if (!local_data) {
        return dispatch::Reply::error(ScreenshotError(ScreenshotError::Kind::AppDirUnavailable).to_error());
    }
    const auto app = call.app();
    // The browser's tabs, as the services record holds them.
    const auto tabs = browser::services::installed()->tabs;
    const bool size_allowed = width >= 1 && height >= 1 && width <= max_capture_side && height <= max_capture_side &&
                              std::int64_t{width} * height <= max_capture_pixels;
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    const auto capture = [tabs, w, h](std::int32_t window) {
        return runtime::spawn_blocking([tabs, window, w, h] { return capture_window_pixels(*tabs, window, w, h); });
    };
    // The capture needs nothing from the database: when the size is allowed
    // and the tab is on screen it starts now, while the lookup runs. The
    // answers stay those of the steps in their order; a capture whose request
    // fails before it is left to end on its own.
    struct Early {
        std::int32_t window;
        decltype(capture(0)) task;
    };
    std::optional<Early> early;
    if (size_allowed) {
        if (auto peeked = peek_capture_target(*tabs, app_id)) early.emplace(Early{*peeked, capture(*peeked)});
    }

    auto context = context_of(app, *canonical);
    if (!context) return dispatch::Reply::error(context.error());
    auto path = screenshot_path(*local_data, *context, *canonical);
    if (!path) return dispatch::Reply::error(path.error());
    if (width < 1 || height < 1) return dispatch::Reply::error(Error{313, "Screenshot dimensions must be positive"});
    if (!size_allowed) return dispatch::Reply::error(Error{313, "Screenshot dimensions are too large"});
    auto window = resolve_capture_target(*tabs, app_id);
    if (!window) return dispatch::Reply::error(window.error());
    auto captured = (early && early->window == *window ? std::move(early->task) : capture(*window)).wait();
    if (!captured) {
        const std::string why(runtime::to_string(captured.error()));
        log::error(command_log_target, "[make_screenshot] capture task failed: {}", why);
        return dispatch::Reply::error(Error{313, fmt::format("Capture task failed: {}", why)});
    }
    if (!*captured) return dispatch::Reply::error(captured->error());
    // The reply never waits for the PNG: the publication owns the decoder's
    // buffer and the reply a copy.
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(**captured));
    std::string pixels(reinterpret_cast<const char*>(owned->data()), owned->size());
    (void)runtime::spawn_blocking([app, app_id, capture_id, path = std::move(*path), w, h, owned] {
        publish_screenshot_event(app, app_id, capture_id, path.first, path.second, w, h, std::span(*owned));
    });
    return dispatch::Reply::bytes(std::move(pixels));
}

}  // namespace

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() != dispatch::CommandId::make_screenshot) return dispatch::Reply::not_available();
    return make_screenshot(call);
}

}  // namespace bc::plugins::screenshot::commands
