#pragma once

// The messenger mutations: the local cache of the accounts' chat lists
// (messenger_chat, never synced, no owner) and the chats that contexts hold
// (messenger_added_chat, synced, scoped by the context's owner).
//
// Runs on the database thread inside the mutation's transaction; every
// handler checks all of its arguments before its first statement and returns
// the first failure, and the worker rolls the transaction back on failure.
//
// List forms key their elements by the id text as sent (a repeated id: the
// last element wins) and write one statement per id in ascending byte order.
// Lists travel as one array parameter, never as a placeholder per id.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::messenger {

using connection::DbExecutor;
using connection::Params;

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::db::mutations::messenger";

std::string_view messenger_label(types::mutation::MessengerVariant messenger);

// ---- the chat cache ---------------------------------------------------------

// $1 id, $2 messenger label, $3 account id, $4 chat id, $5 the descriptor as
// it was read (its integers exact, for the ::jsonb parameter). Failures, in
// this order: "id must be a non-empty string", "chatId must be a non-empty
// string", "data must be JSON" (null).
Result<Params> messenger_chat_values(const types::mutation::MessengerChatArgs& chat);

// The cache upserts keep a row's messenger, account and chat id: a row of the
// same id that holds another chat fails with "messengerChat {} belongs to
// another chat" (the id as sent) before anything is written. A chat saved
// under a new id whose messenger, account and chat id another row holds fails
// on the unique triple, under "failed to execute embedded DB mutation SQL".
Result<void> save_messenger_chat(DbExecutor& executor, const types::mutation::MessengerChatArgs& args);
Result<void> save_messenger_chats(DbExecutor& executor, const types::mutation::MessengerChatsArgs& args);
Result<void> remove_messenger_chat(DbExecutor& executor, const types::mutation::IdMutationArgs& args);
// Empty list: nothing runs. An empty element: "ids must be a non-empty string".
Result<void> remove_messenger_chats(DbExecutor& executor, const types::mutation::MessengerRemoveChatsArgs& args);

// The cache upsert. The stored row keeps its messenger, account and chat id:
// the guard makes sure a conflicting id never takes another chat's
// descriptor (the schema would copy its title into every context holding
// that chat).
inline constexpr std::string_view chat_upsert_sql =
    R"(INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data)
         VALUES ($1::uuid, $2::messenger_variant, $3, $4, $5::jsonb)
         ON CONFLICT (id) DO UPDATE SET data = excluded.data, deleted = false, sent_to_server = false
         WHERE messenger_chat.messenger = excluded.messenger
           AND messenger_chat.auth_id = excluded.auth_id
           AND messenger_chat.chat_id = excluded.chat_id)";

// The two statements of a refresh (also sent by the benchmark's raw side):
// the DELETE with $1 the messenger label, $2 the account and $3 the kept ids
// (an empty array deletes the whole account: "<> ALL" of no element holds);
// then per chat the upsert that touches an existing row only when its
// descriptor changed or it was marked deleted.
inline constexpr std::string_view chats_replace_delete_sql =
    "DELETE FROM messenger_chat WHERE messenger = $1::messenger_variant AND auth_id = $2 AND id <> ALL($3::uuid[])";
const std::string& chat_refresh_sql();

// The account's whole chat list: deletes its cached chats that the list does
// not hold, then upserts each listed chat, touching a stored row only when
// its descriptor changed or it was marked deleted (an unchanged list writes
// no row). Refusals before any statement: "authId must be a non-empty
// string", "messengerChat {} does not belong to {}/{}" for an element of
// another messenger or account, the element checks of messenger_chat_values.
Result<void> replace_messenger_chats_cache(DbExecutor& executor,
                                           const types::mutation::MessengerReplaceChatsArgs& args);

// ---- chats held by contexts -------------------------------------------------

// $1 id, $2 context id, $3 chat reference. Failures, in this order: "id",
// "contextId", "chatRef must be a non-empty string".
Result<Params> messenger_added_chat_values(const types::mutation::MessengerAddedChatArgs& chat);

// The context of a visible added chat (lower-case text), or none.
Result<std::optional<std::string>> find_visible_messenger_added_chat_context_id(DbExecutor& executor,
                                                                                std::string_view id);

// The visible added chats among `ids` with their contexts (id, context id,
// both lower-case), each once, in no particular order.
Result<std::vector<std::pair<std::string, std::string>>> visible_messenger_added_chats(
    DbExecutor& executor, const std::vector<std::string>& ids);

// Adds the cached chat to a visible context, copying its messenger, account,
// chat id, title and URL. Re-adding under the id of a row of the same context
// and chat revives and refreshes that row; a row of that id elsewhere fails
// with "messengerAddedChat {} belongs to another context", one of the same
// context holding another chat with "messengerAddedChat {} holds another
// chat". The single form fails on a missing cache row ("messengerChat \"{}\"
// is missing"); the list form logs it and adds the rest.
Result<void> add_chat_to_context(DbExecutor& executor, const types::mutation::MessengerAddedChatArgs& args);
Result<void> add_chats_to_context(DbExecutor& executor, const types::mutation::MessengerAddedChatsArgs& args);

// Remove visible added chats; invisible ones are passed over in silence. With
// "contextId", every visible one must be in that context (compared with the
// lower-case text): "messengerAddedChat {} belongs to another context".
Result<void> remove_chat_from_context(DbExecutor& executor,
                                      const types::mutation::MessengerRemoveChatFromContextArgs& args);
Result<void> remove_chats_from_context(DbExecutor& executor,
                                       const types::mutation::MessengerRemoveChatsFromContextArgs& args);

// Removes a visible added chat, and the cache row "chatId" when no live added
// chat holds it any more. "chatId" must be the added chat's chat reference,
// else "messengerAddedChat {} does not hold messengerChat {}" and nothing is
// removed. An added chat that is not visible: success without effect.
Result<void> remove_external_messenger_chat(DbExecutor& executor,
                                            const types::mutation::MessengerRemoveExternalChatArgs& args);

}  // namespace bc::plugins::db::mutations::messenger
