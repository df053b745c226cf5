#pragma once

// LLM providers with their one agent each, and the agent chats with their
// messages: the writers of llm_provider, ai_agent, ai_chat and
// ai_chat_message.
//
// Runs on the database thread inside the mutation's transaction; keeps no
// state. Every failure rolls the whole mutation back, so a failed connect
// leaves neither provider nor agent and a failed removal keeps the provider,
// its agent and its chats.
//
// Secrets: a provider row holds only api_key_ref, the UUID naming its key in
// the keychain; no key passes through here. Removing a provider leaves the
// keychain item alone (the front end deletes it after a successful reply, so
// a rollback keeps both). Endpoints receive the key with every request, so
// only addresses that keep it off the open network and out of the row's
// text are taken (see endpoint_is_acceptable).

#include <string_view>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::agent {

using connection::DbExecutor;

inline constexpr std::string_view endpoint_refusal =
    "endpoint must be an absolute https URL without user info (http only for a loopback or private-network host)";

// Whether the text, exactly as given (nothing trimmed or decoded first), is
// an absolute URL with a host and without user info whose scheme is https,
// or http when the host is loopback ("localhost", 127/8, ::1), private
// (10/8, 172.16/12, 192.168/16, fc00::/7; IPv4 also inside ::ffff:0:0/96),
// link-local (169.254/16, fe80::/10) or a ".local" name.
bool endpoint_is_acceptable(std::string_view endpoint);

// "llmProvider.connect": the provider and its agent (named as the provider).
// Failures, in this order: "id", "name", "endpoint", "agentId" must be
// non-empty; endpoint_refusal; each insert's "failed to execute embedded DB
// mutation SQL" over the engine's error (a taken id or name, a text over its
// limit, an id or apiKeyRef that is not a UUID).
Result<void> connect_llm_provider(DbExecutor& executor, const types::mutation::LlmProviderConnectArgs& args);

// "llmProvider.update": new name and endpoint; the agent takes the name.
// Failures: "id", "name", "endpoint" non-empty; endpoint_refusal; "failed to
// update llm_provider: {}" (the engine's message alone); "provider {} is
// missing or unavailable"; the agent rename's "failed to execute embedded DB
// mutation SQL".
Result<void> update_llm_provider(DbExecutor& executor, const types::mutation::LlmProviderUpdateArgs& args);

// "llmProvider.remove": the chats of its agents (their messages by cascade),
// the agents, then the provider. Failures: "id" non-empty; "failed to execute
// embedded DB mutation SQL" for the first two deletes; "failed to delete
// llm_provider: {}"; "provider {} is missing or unavailable".
Result<void> remove_llm_provider(DbExecutor& executor, const types::mutation::IdMutationArgs& args);

// "aiAgent.setModel": a model can be replaced, never cleared. Failures: "id",
// "model" non-empty; "failed to update ai_agent model: {}"; "agent {} is
// missing or unavailable".
Result<void> set_ai_agent_model(DbExecutor& executor, const types::mutation::AiAgentSetModelArgs& args);

// "aiChat.create": a chat with an agent in a visible context. Failures:
// "contextId" non-empty; the visibility query's failure unchanged; "context {}
// is missing or unavailable"; "id", "agentId" non-empty; the insert's "failed
// to execute embedded DB mutation SQL" (an agent id without a row included).
Result<void> create_ai_chat(DbExecutor& executor, const types::mutation::AiChatCreateArgs& args);

// "aiChatMessage.create": appends one message; its chat and context come
// from the chat row in the same statement that checks the chat's context is
// visible. Failures: "chatId", "id", "content" non-empty; "failed to insert
// ai_chat_message: {}"; "chat {} is missing or unavailable".
Result<void> create_ai_chat_message(DbExecutor& executor, const types::mutation::AiChatMessageCreateArgs& args);

}  // namespace bc::plugins::db::mutations::agent
