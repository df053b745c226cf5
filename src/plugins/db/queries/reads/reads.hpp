#pragma once

// The read-only statements that the agent and the screenshot plugin run
// through DbState::readonly_query. Each returns rows keyed by its select
// list's aliases; the parameters are texts, cast in the statement.

#include <string_view>

// Whose contexts are seen: the last signed-in user's, or those without a
// user while nobody has signed in. `context` and `state` are the aliases of
// the context row and of app_state in the statement.
#define BC_SQL_CONTEXT_OF_SIGNED_IN(context, state) \
#context ".user_id IS NOT DISTINCT FROM " #state ".last_authenticated_user_id"

namespace bc::plugins::db::queries::reads {

// The active context's id, as active_context_id.
inline constexpr std::string_view active_context_id_sql = "SELECT active_context_id FROM app_state WHERE id = 1";
// The same as contextId.
inline constexpr std::string_view active_context_sql =
    R"(SELECT active_context_id AS "contextId" FROM app_state WHERE id = 1)";

// $1 the agent: its provider's endpoint and key reference and its model.
inline constexpr std::string_view provider_config_sql =
    "SELECT llm_provider.endpoint AS endpoint, ai_agent.model AS model, llm_provider.api_key_ref AS api_key_ref "
    "FROM ai_agent JOIN llm_provider ON llm_provider.id = ai_agent.provider_id WHERE ai_agent.id = $1::uuid";

// The messenger chats added to the active context.
inline constexpr std::string_view added_chats_sql =
    "SELECT mc.chat_id AS \"chatId\", mc.auth_id AS \"authId\",\n"
    "       COALESCE(mc.data ->> 'title', '') AS title\n"
    "FROM messenger_added_chat mac\n"
    "INNER JOIN messenger_chat mc ON mc.id = mac.chat_ref\n"
    "INNER JOIN context c ON c.id = mac.context_id\n"
    "INNER JOIN app_state state ON state.id = 1\n"
    "WHERE mac.context_id = state.active_context_id\n"
    "  AND mac.deleted = false\n"
    "  AND mc.deleted = false\n"
    "  AND c.deleted = false\n"
    "  AND mc.messenger = 'Telegram'::messenger_variant\n"
    "  AND " BC_SQL_CONTEXT_OF_SIGNED_IN(c, state);

// The active context's canvas apps, the most recently changed first.
inline constexpr std::string_view canvas_apps_sql = R"(SELECT canvas_app.id::text AS "appId",
       canvas_app.context_id::text AS "contextId",
       context.cef_profile_id::text AS "profileId",
       canvas_app.name AS "title",
       canvas_app.url AS "url",
       canvas_app.file_source::text AS "fileSource",
       canvas_app.file_path AS "filePath"
FROM app_state
JOIN canvas_app ON canvas_app.context_id = app_state.active_context_id AND NOT canvas_app.deleted
JOIN context ON context.id = canvas_app.context_id AND NOT context.deleted
     AND )" BC_SQL_CONTEXT_OF_SIGNED_IN(context, app_state) R"(
WHERE app_state.id = 1
ORDER BY canvas_app.updated_at DESC, canvas_app.id ASC)";

// A context's notes and apps for its summary: $1 the context; the
// incremental reads take what changed in ($2, $3], the full ones what is
// live at $2.
inline constexpr std::string_view incremental_notes_sql =
    R"(SELECT note.id::text AS id, note.content, note.deleted, note.updated_at::text AS "updatedAt" )"
    R"(FROM canvas_note AS note WHERE note.context_id = $1::uuid AND note.updated_at > $2::timestamptz )"
    R"(AND note.updated_at <= $3::timestamptz ORDER BY note.updated_at, note.id)";
inline constexpr std::string_view full_notes_sql =
    R"(SELECT note.id::text AS id, note.content, note.deleted, note.updated_at::text AS "updatedAt" )"
    R"(FROM canvas_note AS note WHERE note.context_id = $1::uuid AND note.deleted = false )"
    R"(AND note.updated_at <= $2::timestamptz ORDER BY note.updated_at, note.id)";
inline constexpr std::string_view incremental_apps_sql =
    R"(SELECT app.id::text AS id, app.name, app.url, app.deleted, app.updated_at::text AS "updatedAt" )"
    R"(FROM canvas_app AS app WHERE app.context_id = $1::uuid AND app.updated_at > $2::timestamptz )"
    R"(AND app.updated_at <= $3::timestamptz ORDER BY app.updated_at, app.id)";
inline constexpr std::string_view full_apps_sql =
    R"(SELECT app.id::text AS id, app.name, app.url, app.deleted, app.updated_at::text AS "updatedAt" )"
    R"(FROM canvas_app AS app WHERE app.context_id = $1::uuid AND app.deleted = false )"
    R"(AND app.updated_at <= $2::timestamptz ORDER BY app.updated_at, app.id)";

// $1 a canvas app: its context.
inline constexpr std::string_view canvas_app_context_sql =
    "SELECT context_id::text AS context_id FROM canvas_app WHERE id = $1::uuid";

}  // namespace bc::plugins::db::queries::reads
