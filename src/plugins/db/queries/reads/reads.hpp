#pragma once

// The read-only statements that the agent, the screenshot plugin, the
// notifications and the file browser run through DbState::readonly_query
// and readonly_statement. Each returns rows keyed by its select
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

// $1 a context id in its canonical text form: one row when the context pool
// holds it (live, archived ones included, of the signed-in user or, signed
// out, without a user), found by its key instead of reading every context.
inline constexpr std::string_view shown_context_sql =
    "SELECT 1 AS shown FROM context WHERE id = $1::uuid AND deleted = false AND user_id IS NOT DISTINCT FROM "
    "(SELECT last_authenticated_user_id FROM app_state WHERE id = 1)";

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

// The notification kinds' targets. $1 an agent chat: its context, title and
// agent, when its context is live and seen.
inline constexpr std::string_view agent_chat_target_sql =
    "SELECT ai_chat.context_id::text AS context_id,\n"
    "ai_chat.title AS chat_title,\n"
    "ai_agent.id::text AS agent_id,\n"
    "ai_agent.name AS agent_name\n"
    "FROM ai_chat\n"
    "INNER JOIN ai_agent ON ai_agent.id = ai_chat.agent_id\n"
    "INNER JOIN context ON context.id = ai_chat.context_id\n"
    "INNER JOIN app_state ON app_state.id = 1\n"
    "WHERE ai_chat.id = $1::uuid\n"
    "AND context.deleted = false\n"
    "AND " BC_SQL_CONTEXT_OF_SIGNED_IN(context, app_state);

// $1 the messenger variant ('External' or 'Telegram'), $2 the account, $3
// the chat id, all as JSON strings: the context a messenger chat is added to
// (the active one first, otherwise the smallest id), its row and avatar.
inline constexpr std::string_view messenger_chat_target_sql =
    "SELECT mac.context_id::text AS context_id, mc.id::text AS chat_db_key, mc.data AS chat, ic.url AS avatar_url "
    "FROM messenger_added_chat mac "
    "INNER JOIN messenger_chat mc ON mc.id = mac.chat_ref "
    "INNER JOIN context c ON c.id = mac.context_id "
    "INNER JOIN app_state state ON state.id = 1 "
    "LEFT JOIN image_cache ic ON ic.kind = 'messenger-avatar' AND ic.ref = mc.id::text "
    "WHERE mc.messenger = $1::messenger_variant AND mc.auth_id = $2 AND mc.chat_id = $3 "
    "AND mac.deleted = false AND mc.deleted = false AND c.deleted = false "
    "AND " BC_SQL_CONTEXT_OF_SIGNED_IN(c, state) " "
    "ORDER BY (mac.context_id IS NOT DISTINCT FROM state.active_context_id) DESC, mac.context_id ASC "
    "LIMIT 1";

}  // namespace bc::plugins::db::queries::reads
