#include "plugins/db/commands/removal.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "plugins/db/hooks/hooks.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::commands {

namespace {

// Whether a context row with this id exists, is not deleted and belongs to
// the database's current owner (the anonymous owner matches NULL).
constexpr std::string_view removal_visibility_sql =
    "SELECT EXISTS (SELECT 1 FROM context WHERE id = $1::uuid AND deleted = false AND user_id IS NOT DISTINCT FROM "
    "(SELECT last_authenticated_user_id FROM app_state WHERE id = 1)) AS \"exists\"";

std::mutex& removal_services_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const RemovalServices>& removal_services_cell() {
    static std::shared_ptr<const RemovalServices> cell =
        std::make_shared<const RemovalServices>(default_removal_services());
    return cell;
}
std::shared_ptr<const RemovalServices> removal_services() {
    std::lock_guard lock(removal_services_mutex());
    return removal_services_cell();
}

bool removal_is_visible(const connection::Rows& rows) {
    if (rows.empty()) return false;
    const Json& row = rows.front();
    if (!row.is_object()) return false;
    const auto it = row.find("exists");
    return it != row.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

RemovalServices default_removal_services() {
    // The browser's installed calls, read at each call; without a browser
    // there are no downloads, no tabs and no profile data to delete.
    RemovalServices services;
    services.has_active_downloads_for_context = [](std::string_view context_id) {
        const auto browser = hooks::browser();
        return browser->has_active_downloads_for_context && browser->has_active_downloads_for_context(context_id);
    };
    services.has_active_downloads_for_profile = [](std::string_view profile_id) {
        const auto browser = hooks::browser();
        return browser->has_active_downloads_for_profile && browser->has_active_downloads_for_profile(profile_id);
    };
    services.close_context_tabs = [](std::string_view context_id) {
        const auto browser = hooks::browser();
        if (browser->close_context_tabs) browser->close_context_tabs(context_id);
    };
    services.delete_cef_profile = [](std::string_view profile_id) -> std::expected<void, ::bc::types::error::Error> {
        const auto browser = hooks::browser();
        if (!browser->delete_cef_profile) return {};
        return browser->delete_cef_profile(profile_id);
    };
    return services;
}

Result<void> remove_context_with_cef_cleanup(const state::DbState& db, const std::string& context_id) {
    if (util::text::trim(context_id).empty()) return fail("contextId must not be empty");
    const auto services = removal_services();

    auto rows = BC_TRY(db.readonly_query(std::string(removal_visibility_sql), {Json(context_id)}));
    if (!removal_is_visible(rows)) return fail("context {} is missing or unavailable", context_id);

    if (services->has_active_downloads_for_context(context_id)) return fail("context.active_downloads");
    // The closed tabs are not reported: the context is about to go.
    services->close_context_tabs(context_id);
    // Closing a downloading tab keeps its downloads running in a background
    // holder, so they show up only now.
    if (services->has_active_downloads_for_context(context_id)) return fail("context.active_downloads");

    return db.execute_mutation(types::mutation::ExecuteMutationInput(
        types::mutation::ContextRemove{types::mutation::IdMutationArgs{context_id}}));
}

Result<void> remove_cef_profile_with_cleanup(const state::DbState& db, const std::string& profile_id) {
    if (util::text::trim(profile_id).empty()) return fail("cefProfileId must not be empty");
    const auto services = removal_services();
    if (services->has_active_downloads_for_profile(profile_id)) return fail("cef_profile.active_downloads");

    // The row goes first: a profile the database refuses keeps its tabs and data.
    BC_TRY(db.remove_cef_profile(profile_id));

    if (auto cleaned = services->delete_cef_profile(profile_id); !cleaned) {
        log::warn(log_target, "db_remove_cef_profile_with_cleanup: failed to clean CEF profile '{}': {}",
                  util::text::log_excerpt(profile_id), cleaned.error());
    }
    return {};
}

namespace testing {
void set_removal_services(RemovalServices services) {
    std::lock_guard lock(removal_services_mutex());
    removal_services_cell() = std::make_shared<const RemovalServices>(std::move(services));
}
void reset_removal_services() { set_removal_services(default_removal_services()); }
}  // namespace testing

}  // namespace bc::plugins::db::commands
