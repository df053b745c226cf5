/*
 * Maintains a cache of messenger chats and the links by which contexts hold them. Chat writes turn
 * the arguments into parameter lists keyed by id, refuse an id whose stored row is another chat,
 * and then send the upserts together. Links are added only to a visible context and copy the title
 * and URL from the cached chat, so the chat has to be cached first. Removals by link look only at
 * links in visible contexts and treat the rest as done. Removing an external chat joins both
 * halves: the link goes first, and the cached chat follows once no live link holds it.
 */
#include "plugins/db/mutations/messenger.hpp"

#include <map>
#include <span>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::mutations::messenger {

namespace {

namespace mt = types::mutation;

// ---- the chat cache ---------------------------------------------------------

// The first of the given ids (in the order given) whose stored row holds
// another chat; the id comes back as sent.
constexpr std::string_view chat_foreign_rows_sql = R"(SELECT given.id AS id
         FROM unnest($1::text[], $2::text[], $3::text[], $4::text[]) WITH ORDINALITY
              AS given (id, messenger, auth_id, chat_id, at)
         INNER JOIN messenger_chat ON messenger_chat.id = given.id::uuid
         WHERE messenger_chat.messenger <> given.messenger::messenger_variant
            OR messenger_chat.auth_id <> given.auth_id
            OR messenger_chat.chat_id <> given.chat_id
         ORDER BY given.at
         LIMIT 1)";

constexpr std::string_view chat_remove_sql = "DELETE FROM messenger_chat WHERE id = $1::uuid";
constexpr std::string_view chats_remove_sql = "DELETE FROM messenger_chat WHERE id = ANY($1::uuid[])";
// ---- chats held by contexts -------------------------------------------------

// Only a row of the same context and chat is revived and refreshed; any other
// row of that id returns nothing and is diagnosed by added_chat_place_sql.
constexpr std::string_view added_chat_insert_sql = R"(INSERT INTO messenger_added_chat
           (id, context_id, chat_ref, messenger, auth_id, chat_id, title, url)
         SELECT $1::uuid, $2::uuid, $3::uuid,
                chat.messenger, chat.auth_id, chat.chat_id,
                COALESCE(chat.data ->> 'title', ''), chat.data ->> 'url'
         FROM messenger_chat chat
         WHERE chat.id = $3::uuid
         ON CONFLICT (id) DO UPDATE SET
           title = excluded.title,
           url = excluded.url,
           "new" = messenger_added_chat."new" OR messenger_added_chat.deleted,
           deleted = false,
           sent_to_server = false
         WHERE messenger_added_chat.context_id = excluded.context_id
           AND messenger_added_chat.chat_ref = excluded.chat_ref
         RETURNING 1 AS added)";

// Run only after the insert returned nothing: it tells whether the row of that id lies in the same
// context, and so which half of the pairing differs.
constexpr std::string_view added_chat_place_sql =
    "SELECT context_id = $2::uuid AS same_context FROM messenger_added_chat WHERE id = $1::uuid";

constexpr std::string_view chat_exists_sql =
    "SELECT EXISTS (SELECT 1 FROM messenger_chat WHERE id = $1::uuid) AS exists";

// With no authenticated user the subquery gives NULL, and IS NOT DISTINCT FROM then matches
// contexts without a user. A plain = would match none of them.
constexpr std::string_view visible_added_chat_context_sql =
    R"(SELECT messenger_added_chat.context_id::text AS context_id
         FROM messenger_added_chat
         INNER JOIN context ON context.id = messenger_added_chat.context_id
         WHERE messenger_added_chat.id = $1::uuid
           AND messenger_added_chat.deleted = false
           AND context.deleted = false
           AND context.user_id IS NOT DISTINCT FROM (SELECT last_authenticated_user_id FROM app_state WHERE id = 1))";

// Applies the same visibility rule as the single lookup, so the two must be changed together. Ids
// that fail it are left out of the result without an error.
constexpr std::string_view visible_added_chats_sql = R"(SELECT messenger_added_chat.id::text AS id,
                messenger_added_chat.context_id::text AS context_id
         FROM messenger_added_chat
         INNER JOIN context ON context.id = messenger_added_chat.context_id
         WHERE messenger_added_chat.id = ANY($1::uuid[])
           AND messenger_added_chat.deleted = false
           AND context.deleted = false
           AND context.user_id IS NOT DISTINCT FROM (SELECT last_authenticated_user_id FROM app_state WHERE id = 1)
         ORDER BY messenger_added_chat.id)";

constexpr std::string_view added_chat_remove_sql = "DELETE FROM messenger_added_chat WHERE id = $1::uuid";
constexpr std::string_view added_chats_remove_sql = "DELETE FROM messenger_added_chat WHERE id = ANY($1::uuid[])";

// Ignores the deleted flag and tests only the pairing of link and chat; the caller has already
// found the link visible.
constexpr std::string_view added_chat_holds_sql =
    "SELECT EXISTS (SELECT 1 FROM messenger_added_chat WHERE id = $1::uuid AND chat_ref = $2::uuid) AS exists";

// A link flagged as deleted does not keep the chat in the cache.
constexpr std::string_view chat_still_held_sql =
    "SELECT EXISTS (SELECT 1 FROM messenger_added_chat WHERE chat_ref = $1::uuid AND deleted = false LIMIT 1) AS exists";

// Parameter lists keyed by the id text as sent, in byte order.
using ChatsById = std::map<std::string, Params>;

// Refuses the first chat whose id names a stored row of another chat.
Result<void> refuse_foreign_chat_rows(DbExecutor& executor, const ChatsById& chats) {
    if (chats.empty()) return {};
    // Four parallel arrays, one element per chat, which the statement unnests back into rows. They
    // must stay equally long and in the same order.
    Json ids = Json::array(), messengers = Json::array(), auth_ids = Json::array(), chat_ids = Json::array();
    for (const auto& [id, values] : chats) {
        // The positions are those set by messenger_chat_values: id, messenger, auth id, chat id,
        // and then the data, which is not needed here.
        ids.push_back(values[0]);
        messengers.push_back(values[1]);
        auth_ids.push_back(values[2]);
        chat_ids.push_back(values[3]);
    }
    const auto rows =
        BC_TRY(common::query_sql(executor, chat_foreign_rows_sql,
                                 {std::move(ids), std::move(messengers), std::move(auth_ids), std::move(chat_ids)}));
    // Ids without a stored row drop out in the join, so new chats pass. Example: the id is stored
    // for chat 5 and sent with chat 6; that row comes back and the whole call is refused.
    if (rows.empty()) return {};
    const auto it = rows.front().find("id");
    return fail("messengerChat {} belongs to another chat",
                it != rows.front().end() && it->is_string() ? it->get<std::string>() : std::string());
}

// One upsert per chat, sent together; the first failure is the result.
Result<void> upsert_chats(DbExecutor& executor, std::string_view sql, ChatsById chats) {
    if (chats.empty()) return {};
    std::vector<connection::Statement> statements;
    statements.reserve(chats.size());
    // The statements take over the parameter lists, so the map's values must not be read after
    // this loop.
    for (auto& [id, values] : chats) statements.push_back({sql, std::move(values)});
    // There is one outcome per statement, so each must be looked at; a failure may sit behind
    // earlier successes.
    for (auto& outcome : executor.query_rows_together(statements)) {
        if (!outcome) return fail(std::move(outcome).error().context(std::string(common::mutation_sql_context)));
    }
    return {};
}

Result<std::vector<std::string>> text_column(const connection::Rows& rows, std::string_view column) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        const auto it = row.find(column);
        // A missing column or a value that is not text fails the whole call, so the result has
        // exactly one entry per row and its indexes match the rows.
        if (it == row.end() || !it->is_string()) return fail("messenger row {} is invalid", column);
        out.push_back(it->get<std::string>());
    }
    return out;
}

Result<bool> query_exists(DbExecutor& executor, std::string_view sql, const Params& params) {
    return executor.query_bool(sql, params).context(std::string(common::existence_query_context));
}

// The added-chat insert with its conflict diagnosis.
Result<void> insert_added_chat(DbExecutor& executor, const mt::MessengerAddedChatArgs& chat, const Params& values) {
    // The caller must have checked that the chat is cached: the insert selects from
    // messenger_chat, so a missing chat would also return nothing and look like a conflict. A link
    // revived from deleted is marked new again, and any refreshed link is marked as not yet sent.
    const auto added = BC_TRY(common::query_sql(executor, added_chat_insert_sql, values));
    if (!added.empty()) return {};
    const auto same_context = BC_TRY(executor.query_bool(added_chat_place_sql, {values[0], values[1]})
                                         .context(std::string(common::existence_query_context)));
    if (same_context) return fail("messengerAddedChat {} holds another chat", chat.id);
    return fail("messengerAddedChat {} belongs to another context", chat.id);
}

}  // namespace

// Adds one more condition to the end of chat_upsert_sql, so that text has to end inside the WHERE
// of its conflict update. A stored row with equal data that is not deleted is then left unwritten.
// The string is built once and lives as long as the program, so a string_view of it may be kept in
// statements.
const std::string& chat_refresh_sql() {
    static const std::string sql =
        std::string(chat_upsert_sql) +
        "\n           AND (messenger_chat.data IS DISTINCT FROM excluded.data OR messenger_chat.deleted)";
    return sql;
}

std::string_view messenger_label(mt::MessengerVariant messenger) {
    switch (messenger) {
        case mt::MessengerVariant::External: return "External";
        case mt::MessengerVariant::Telegram: return "Telegram";
    }
    // Only a value outside the enumerators gets here.
    return "External";
}

// The order of the list is a contract: the upsert binds it by position, and
// refuse_foreign_chat_rows reads the first four entries by index. The auth id may be empty here,
// unlike the id and the chat id.
Result<Params> messenger_chat_values(const mt::MessengerChatArgs& chat) {
    BC_TRY(args::require_non_empty("id", chat.id));
    BC_TRY(args::require_non_empty("chatId", chat.chat_id));
    // A JSON null is refused, while other JSON values, even an empty object, pass.
    if (chat.data.is_null()) return args::invalid("data", "must be JSON");
    return Params{Json(chat.id), Json(messenger_label(chat.messenger)), Json(chat.auth_id), Json(chat.chat_id),
                  chat.data};
}

Result<void> save_messenger_chat(DbExecutor& executor, const mt::MessengerChatArgs& args) {
    ChatsById chats;
    // The single chat goes through the same map as a batch, so both use one check and one upsert
    // path.
    chats.emplace(args.id, BC_TRY(messenger_chat_values(args)));
    BC_TRY(refuse_foreign_chat_rows(executor, chats));
    return upsert_chats(executor, chat_upsert_sql, std::move(chats));
}

Result<void> save_messenger_chats(DbExecutor& executor, const mt::MessengerChatsArgs& args) {
    ChatsById chats;
    // Each chat is validated, even one that a later chat with the same id then replaces; the last
    // one wins. A single invalid chat ends the call before any query.
    for (const auto& chat : args.chats) chats.insert_or_assign(chat.id, BC_TRY(messenger_chat_values(chat)));
    BC_TRY(refuse_foreign_chat_rows(executor, chats));
    return upsert_chats(executor, chat_upsert_sql, std::move(chats));
}

Result<void> remove_messenger_chat(DbExecutor& executor, const mt::IdMutationArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    return common::execute_sql(executor, chat_remove_sql, {Json(args.id)});
}

Result<void> remove_messenger_chats(DbExecutor& executor, const mt::MessengerRemoveChatsArgs& args) {
    // An empty list is a success without a statement; an empty id inside the list is still an
    // error.
    if (args.ids.empty()) return {};
    for (const auto& id : args.ids) BC_TRY(args::require_non_empty("ids", id));
    return common::execute_sql(executor, chats_remove_sql, {common::uuid_array(args.ids)});
}

Result<void> replace_messenger_chats_cache(DbExecutor& executor, const mt::MessengerReplaceChatsArgs& args) {
    BC_TRY(args::require_non_empty("authId", args.auth_id));
    const std::string_view label = messenger_label(args.messenger);
    ChatsById chats;
    for (const auto& chat : args.chats) {
        // Each chat must belong to the account being replaced; otherwise the call would write rows
        // outside the part of the cache it was asked to replace.
        if (chat.messenger != args.messenger || chat.auth_id != args.auth_id) {
            return fail("messengerChat {} does not belong to {}/{}", chat.id, label, args.auth_id);
        }
        chats.insert_or_assign(chat.id, BC_TRY(messenger_chat_values(chat)));
    }
    // Runs before the delete, so a refused list has removed nothing.
    BC_TRY(refuse_foreign_chat_rows(executor, chats));
    Json kept = Json::array();
    for (const auto& [id, values] : chats) kept.push_back(id);
    // An empty list of chats is no shortcut: the delete still runs, with no ids to keep, and the
    // upsert after it returns at once.
    BC_TRY(common::execute_sql(executor, chats_replace_delete_sql, {Json(label), Json(args.auth_id), std::move(kept)}));
    // Uses the refresh form, so chats that came back unchanged are not rewritten each time the
    // list is loaded.
    return upsert_chats(executor, chat_refresh_sql(), std::move(chats));
}

// ---- chats held by contexts -------------------------------------------------

Result<Params> messenger_added_chat_values(const mt::MessengerAddedChatArgs& chat) {
    // The returned order is the one the insert binds: id, context id, chat reference. Callers also
    // pick the chat reference by index 2.
    BC_TRY(args::require_non_empty("id", chat.id));
    BC_TRY(args::require_non_empty("contextId", chat.context_id));
    BC_TRY(args::require_non_empty("chatRef", chat.chat_ref));
    return Params{Json(chat.id), Json(chat.context_id), Json(chat.chat_ref)};
}

// An empty optional covers an unknown link, a deleted one, and one whose context is deleted or
// belongs to another owner; the caller cannot tell these apart.
Result<std::optional<std::string>> find_visible_messenger_added_chat_context_id(DbExecutor& executor,
                                                                                std::string_view id) {
    return executor.query_optional_string(visible_added_chat_context_sql, {Json(id)})
        .context(std::string(common::string_value_context));
}

Result<std::vector<std::pair<std::string, std::string>>> visible_messenger_added_chats(
    DbExecutor& executor, const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, std::string>> out;
    if (ids.empty()) return out;
    const auto rows = BC_TRY(executor.query_rows(visible_added_chats_sql, {common::uuid_array(ids)})
                                 .context("failed to query visible messenger added chat ids"));
    const auto found = BC_TRY(text_column(rows, "id"));
    const auto contexts = BC_TRY(text_column(rows, "context_id"));
    out.reserve(found.size());
    // Both columns were read from the same rows, so index i pairs a link with its own context. The
    // ids are the database's text form in id order, not the caller's spelling or order.
    for (std::size_t i = 0; i < found.size(); ++i) out.emplace_back(found[i], contexts[i]);
    return out;
}

Result<void> add_chat_to_context(DbExecutor& executor, const mt::MessengerAddedChatArgs& args) {
    const auto values = BC_TRY(messenger_added_chat_values(args));
    // The context is checked before the chat, so when both are missing the failure names the
    // context.
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, args.context_id));
    if (!visible) return fail("context {} is missing or unavailable", args.context_id);
    const bool cached = BC_TRY(query_exists(executor, chat_exists_sql, {values[2]}));
    // The reference is dumped as JSON, so it appears in the message with its quotes.
    if (!cached) return fail("messengerChat {} is missing", json::dump(values[2]));
    return insert_added_chat(executor, args, values);
}

Result<void> add_chats_to_context(DbExecutor& executor, const mt::MessengerAddedChatsArgs& args) {
    // The map points into args.chats, which stays alive and unchanged during the call. The last
    // chat with the same id wins, and the work below follows id order, not the order sent.
    std::map<std::string, std::pair<const mt::MessengerAddedChatArgs*, Params>> chats;
    for (const auto& chat : args.chats) {
        chats.insert_or_assign(chat.id, std::pair{&chat, BC_TRY(messenger_added_chat_values(chat))});
    }
    for (const auto& [id, entry] : chats) {
        const auto& [chat, values] = entry;
        const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, chat->context_id));
        // An unavailable context fails the whole batch, while a chat that is not cached only costs
        // its own link.
        if (!visible) return fail("context {} is missing or unavailable", chat->context_id);
        const bool cached = BC_TRY(query_exists(executor, chat_exists_sql, {values[2]}));
        // Differs from the single add, which fails here: the rest of the batch goes on, and the
        // call can succeed with fewer links than were asked for. The log line is the only sign of
        // it.
        if (!cached) {
            log::warn(log_target, "messenger::add_chats_to_context: messengerChat {} is missing, skipped",
                      util::text::log_excerpt(json::dump(values[2])));
            continue;
        }
        BC_TRY(insert_added_chat(executor, *chat, values));
    }
    return {};
}

Result<void> remove_chat_from_context(DbExecutor& executor, const mt::MessengerRemoveChatFromContextArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    const auto context_id = BC_TRY(find_visible_messenger_added_chat_context_id(executor, args.id));
    // A link that is unknown or not visible counts as removed, so a repeated call succeeds and
    // another owner's link stays untouched.
    if (!context_id) return {};
    // The context is optional; when it is given, it must be the one that holds the link.
    if (args.context_id && *args.context_id != *context_id) {
        return fail("messengerAddedChat {} belongs to another context", args.id);
    }
    return common::execute_sql(executor, added_chat_remove_sql, {Json(args.id)});
}

Result<void> remove_chats_from_context(DbExecutor& executor, const mt::MessengerRemoveChatsFromContextArgs& args) {
    if (args.ids.empty()) return {};
    for (const auto& id : args.ids) BC_TRY(args::require_non_empty("ids", id));
    const auto visible = BC_TRY(visible_messenger_added_chats(executor, args.ids));
    if (visible.empty()) return {};
    std::vector<std::string> ids;
    ids.reserve(visible.size());
    // All links are checked before the delete, so one link in another context keeps the whole
    // batch from being removed. Only the visible ids go into the delete, not the list as sent.
    for (const auto& [id, context_id] : visible) {
        if (args.context_id && *args.context_id != context_id) {
            return fail("messengerAddedChat {} belongs to another context", id);
        }
        ids.push_back(id);
    }
    return common::execute_sql(executor, added_chats_remove_sql, {common::uuid_array(ids)});
}

Result<void> remove_external_messenger_chat(DbExecutor& executor, const mt::MessengerRemoveExternalChatArgs& args) {
    BC_TRY(args::require_non_empty("chatId", args.chat_id));
    BC_TRY(args::require_non_empty("addedChatId", args.added_chat_id));
    const auto context_id = BC_TRY(find_visible_messenger_added_chat_context_id(executor, args.added_chat_id));
    // Without a visible link nothing happens, and the cached chat stays even if no other link
    // holds it.
    if (!context_id) return {};
    // A wrong pairing would delete an unrelated chat and leave the right one.
    const bool holds =
        BC_TRY(query_exists(executor, added_chat_holds_sql, {Json(args.added_chat_id), Json(args.chat_id)}));
    if (!holds) {
        return fail("messengerAddedChat {} does not hold messengerChat {}", args.added_chat_id, args.chat_id);
    }
    // The link has to go before the next query; otherwise it would count as a holder itself and
    // the chat would never be deleted.
    BC_TRY(common::execute_sql(executor, added_chat_remove_sql, {Json(args.added_chat_id)}));
    const bool still_held = BC_TRY(query_exists(executor, chat_still_held_sql, {Json(args.chat_id)}));
    // Example: two contexts hold the chat. The first call removes one link and stops here; the
    // second finds no live link left and deletes the chat too.
    if (still_held) return {};
    return common::execute_sql(executor, chat_remove_sql, {Json(args.chat_id)});
}

}  // namespace bc::plugins::db::mutations::messenger
