#include <string>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/file_browser.hpp"

namespace bc::plugins::db::mutations::file_browser {

namespace {

namespace mt = types::mutation;

constexpr std::string_view file_browser_navigation_upsert_sql =
    "INSERT INTO file_browser_navigation ( id, os_root_kind, os_path, context_root_kind, context_path, "
    "context_link_id ) VALUES ($1::uuid, $2::file_browser_os_root_kind, $3, $4::file_browser_context_root_kind, "
    "$5, $6::uuid) ON CONFLICT (id) DO UPDATE SET os_root_kind = excluded.os_root_kind, os_path = "
    "excluded.os_path, context_root_kind = excluded.context_root_kind, context_path = excluded.context_path, "
    "context_link_id = excluded.context_link_id";

constexpr std::string_view file_browser_navigation_delete_sql =
    "DELETE FROM file_browser_navigation WHERE id = $1::uuid";

Result<void> file_browser_validate_os_side(const mt::FileBrowserNavigationUpsertArgs& args) {
    if (args.os_root_kind == mt::FileBrowserOsRootKind::Absolute) return validate_absolute_path(args.os_path, "osPath");
    return validate_portable_relative_path(args.os_path, "osPath", true);
}

}  // namespace

Result<void> upsert_navigation(DbExecutor& executor, const mt::FileBrowserNavigationUpsertArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(require_visible_context(executor, args.context_id));
    BC_TRY(file_browser_validate_os_side(args));
    BC_TRY(validate_portable_relative_path(args.context_path, "contextPath", true));
    const bool on_link = args.context_root_kind == mt::FileBrowserContextRootKind::Link;
    if (on_link != args.context_link_id.has_value()) {
        return fail(std::string("contextRootKind and contextLinkId must describe the same navigation root"));
    }
    if (on_link) {
        const std::string& link_id = *args.context_link_id;
        BC_TRY(args::require_non_empty("contextLinkId", link_id));
        if (!BC_TRY(link_exists(executor, args.context_id, link_id))) {
            return fail("fileBrowser link {} is missing in context {}", link_id, args.context_id);
        }
    }
    return common::execute_sql(executor, file_browser_navigation_upsert_sql,
                               {Json(args.context_id), Json(std::string(json::enum_name(args.os_root_kind))),
                                Json(args.os_path), Json(std::string(json::enum_name(args.context_root_kind))),
                                Json(args.context_path),
                                args.context_link_id ? Json(*args.context_link_id) : Json(nullptr)});
}

Result<void> reset_navigation(DbExecutor& executor, const mt::ContextIdMutationArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(require_visible_context(executor, args.context_id));
    return common::execute_sql(executor, file_browser_navigation_delete_sql, {Json(args.context_id)});
}

}  // namespace bc::plugins::db::mutations::file_browser
