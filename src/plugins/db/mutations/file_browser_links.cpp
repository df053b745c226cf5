/*
 * Stores, renames, retargets and removes the folder links of a context. A handler runs its checks
 * through BC_TRY, so the first failure ends it before a write, and the last step is a single
 * parameterized statement whose result is returned. Rename, retarget and remove share one prologue
 * and then look the link up, while create has its own order of checks. Updates and deletes of
 * links match on link id and context id together, so a link cannot be changed through another
 * context.
 */
#include <string>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "plugins/db/mutations/file_browser.hpp"

namespace bc::plugins::db::mutations::file_browser {

namespace {

namespace mt = types::mutation;

// The uuid casts make malformed text a query error instead of a plain "false".
constexpr std::string_view file_browser_link_exists_sql =
    "SELECT EXISTS ( SELECT 1 FROM file_browser_link WHERE id = $1::uuid AND context_id = $2::uuid ) AS exists";

// There is no ON CONFLICT clause, so a taken id or a repeated target comes back as the database's
// unique violation.
constexpr std::string_view file_browser_link_insert_sql =
    "INSERT INTO file_browser_link ( id, context_id, target_root_kind, target_path, display_name ) "
    "VALUES ( $1::uuid, $2::uuid, $3::file_browser_os_root_kind, $4, $5 )";

// An UPDATE that matches no row is no error in SQL, which is why the handler asks for the link
// first.
constexpr std::string_view file_browser_link_rename_sql =
    "UPDATE file_browser_link SET display_name = $3 WHERE id = $1::uuid AND context_id = $2::uuid";

constexpr std::string_view file_browser_link_retarget_sql =
    "UPDATE file_browser_link SET target_root_kind = $3::file_browser_os_root_kind, target_path = $4 "
    "WHERE id = $1::uuid AND context_id = $2::uuid";

// The navigation may stand on the link; its RESTRICT reference would refuse
// the delete, so it falls back to the context's own root (OS side kept).
constexpr std::string_view file_browser_link_release_navigation_sql =
    "UPDATE file_browser_navigation SET context_root_kind = 'context', context_path = '', context_link_id = NULL "
    "WHERE id = $1::uuid AND context_link_id = $2::uuid";

constexpr std::string_view file_browser_link_delete_sql =
    "DELETE FROM file_browser_link WHERE id = $1::uuid AND context_id = $2::uuid";

constexpr std::string_view file_browser_target_path_key = "targetPath";

// The enum's JSON name is sent as text and cast in the SQL, so these names must equal the labels
// of file_browser_os_root_kind.
Json file_browser_kind_text(mt::FileBrowserOsRootKind kind) { return Json(std::string(json::enum_name(kind))); }

// The link of an id in its context must be there for a rename or a retarget.
Result<void> file_browser_require_link(DbExecutor& executor, std::string_view id, std::string_view context_id) {
    // link_exists takes the context first, the reverse of this function; both are string views, so
    // a swap would still compile.
    if (!BC_TRY(link_exists(executor, context_id, id))) {
        return fail("fileBrowser link {} is missing in context {}", id, context_id);
    }
    return {};
}

// Id, then context id, then the context's visibility: the order of every
// handler that names an existing link.
Result<void> file_browser_link_prologue(DbExecutor& executor, std::string_view id, std::string_view context_id) {
    BC_TRY(args::require_non_empty("id", id));
    BC_TRY(args::require_non_empty("contextId", context_id));
    return require_visible_context(executor, context_id);
}

}  // namespace

// The SQL binds the link id as $1, although the context comes first in the signature.
Result<bool> link_exists(DbExecutor& executor, std::string_view context_id, std::string_view link_id) {
    return executor.query_bool(file_browser_link_exists_sql, {Json(link_id), Json(context_id)})
        .context(std::string(common::existence_query_context));
}

// The context is checked before the id, unlike in the prologue: with both empty, the answer names
// contextId.
Result<void> create_link(DbExecutor& executor, const mt::FileBrowserLinkCreateArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    BC_TRY(require_visible_context(executor, args.context_id));
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(validate_link_target(args.target_root_kind, args.target_path, file_browser_target_path_key));
    BC_TRY(validate_link_display_name(args.display_name));
    return common::execute_sql(executor, file_browser_link_insert_sql,
                               {Json(args.id), Json(args.context_id), file_browser_kind_text(args.target_root_kind),
                                Json(args.target_path), Json(args.display_name)});
}

// The link is looked up before the name is judged, so a blank name for a missing link reports the
// missing link.
Result<void> rename_link(DbExecutor& executor, const mt::FileBrowserRenameLinkArgs& args) {
    BC_TRY(file_browser_link_prologue(executor, args.id, args.context_id));
    BC_TRY(file_browser_require_link(executor, args.id, args.context_id));
    BC_TRY(validate_link_display_name(args.display_name));
    return common::execute_sql(executor, file_browser_link_rename_sql,
                               {Json(args.id), Json(args.context_id), Json(args.display_name)});
}

Result<void> update_link_target(DbExecutor& executor, const mt::FileBrowserUpdateLinkTargetArgs& args) {
    BC_TRY(file_browser_link_prologue(executor, args.id, args.context_id));
    BC_TRY(file_browser_require_link(executor, args.id, args.context_id));
    BC_TRY(validate_link_target(args.target_root_kind, args.target_path, file_browser_target_path_key));
    return common::execute_sql(executor, file_browser_link_retarget_sql,
                               {Json(args.id), Json(args.context_id), file_browser_kind_text(args.target_root_kind),
                                Json(args.target_path)});
}

Result<void> remove_link(DbExecutor& executor, const mt::FileBrowserEntityMutationArgs& args) {
    BC_TRY(file_browser_link_prologue(executor, args.id, args.context_id));
    // A link that is gone, or of another context, is already removed.
    if (!BC_TRY(link_exists(executor, args.context_id, args.id))) return {};
    // $1 is the context id here, because a navigation row is keyed by its context. When the
    // navigation stands elsewhere this matches nothing and the delete goes ahead.
    BC_TRY(common::execute_sql(executor, file_browser_link_release_navigation_sql,
                               {Json(args.context_id), Json(args.id)}));
    return common::execute_sql(executor, file_browser_link_delete_sql, {Json(args.id), Json(args.context_id)});
}

}  // namespace bc::plugins::db::mutations::file_browser
