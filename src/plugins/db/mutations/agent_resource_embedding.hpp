#pragma once

// The agent's local cache of embedding vectors, kept consistent with the
// workspace: after every write, which notes, apps and added chats need a new
// embedding (their text's hash differs from the cached one), and which cache
// rows go because their resource left its context. Plus the three internal
// mutations that store, delete and prune cache rows.
//
// Runs on the database thread inside the write's transaction, and sees its
// uncommitted changes; keeps no state. The returned lists leave the
// transaction only after COMMIT.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/live/live_events.hpp"
#include "plugins/db/types/mutation/agent_resource_type.hpp"
#include "plugins/db/types/mutation/db_mutation_input_fwd.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::agent_resource_embedding {

using types::mutation::AgentResourceType;

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::db::mutations::agent_resource_embedding";

// The column's dimension; a vector of another length fails in the database.
inline constexpr std::size_t embedding_dimension = 1536;

struct GeometryRowHash {
    std::size_t operator()(const std::pair<std::string, std::string>& row) const noexcept {
        const std::size_t table = std::hash<std::string>{}(row.first);
        return table ^ (std::hash<std::string>{}(row.second) + 0x9e3779b97f4a7c15ULL + (table << 6) + (table >> 2));
    }
};

// (table name, row id) of the rows a mutation can only move or resize.
using GeometryOnlyRows = std::unordered_set<std::pair<std::string, std::string>, GeometryRowHash>;

namespace identity {
// One cache row.
struct Resource {
    AgentResourceType resource_type = AgentResourceType::CanvasNote;
    std::string context_id;
    std::string resource_key;
    friend auto operator<=>(const Resource&, const Resource&) = default;
};
// Every cache row of one messenger chat (a messenger_chat id), in every context.
struct MessengerChat {
    std::string chat_ref;
    friend auto operator<=>(const MessengerChat&, const MessengerChat&) = default;
};
}  // namespace identity

// One piece of embedding work; the key of the debounce map.
using EmbeddingJobIdentity = std::variant<identity::Resource, identity::MessengerChat>;

namespace job {
// Embed `text` and store it under this cache row.
struct Resource {
    std::string context_id;
    AgentResourceType resource_type = AgentResourceType::CanvasNote;
    std::string resource_key;
    std::string text;
    friend bool operator==(const Resource&, const Resource&) = default;
};
// Embed the chat title `text` once for every live added-chat row of the chat,
// each under its own context and key (the added-chat row id).
struct MessengerChat {
    std::string chat_ref;
    std::string text;
    friend bool operator==(const MessengerChat&, const MessengerChat&) = default;
};
}  // namespace job

// Carries no hash: whoever embeds the text computes it with content_hash.
using PendingEmbeddingJob = std::variant<job::Resource, job::MessengerChat>;

struct EmbeddingJobs {
    std::vector<PendingEmbeddingJob> start;
    std::vector<EmbeddingJobIdentity> cancel;
};

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hex digits: what
// content_hash holds, compared byte for byte by detection.
std::string content_hash(std::string_view text);

// ("canvas_app", id) for "canvasApp.updateRect", ("canvas_note", id) for
// "canvasNote.updateRect", the app and note members of "canvasGroup.update";
// nothing for every other mutation. Reads nothing.
GeometryOnlyRows geometry_only_rows(const types::mutation::DbMutationInput& mutation);

// For each touched row in order: a job when a live note, app, added chat or
// messenger chat has a non-empty text whose hash the cache lacks; for a note,
// app or added chat that left its context, its cache row there is deleted now
// and its identity returned; a deleted messenger chat gives its identity
// without a statement. Live geometry-only rows and other tables cost nothing.
// A failing read returns the executor's error unchanged; a failing DELETE is
// wrapped in "failed to execute embedded DB mutation SQL".
Result<EmbeddingJobs> detect_embedding_jobs(connection::DbExecutor& tx, const std::vector<live::DirtyIdentity>& dirty,
                                            const GeometryOnlyRows& geometry_only);

// Whether the cache row exists and holds the hash of `text`.
Result<bool> is_unchanged(connection::DbExecutor& tx, std::string_view context_id, AgentResourceType resource_type,
                          std::string_view resource_key, std::string_view text);

// Deletes the cache row of `row_id` in the dirty row's context and returns its
// identity; without a context id, logs a warning and does nothing.
Result<std::optional<EmbeddingJobIdentity>> remove_if_context_known(connection::DbExecutor& tx,
                                                                    AgentResourceType resource_type,
                                                                    const live::DirtyIdentity& dirty,
                                                                    std::string_view row_id);

// The internal mutations, one statement each; a failure is wrapped in
// "failed to execute embedded DB mutation SQL".
// Stores vector and hash together; an existing row keeps its id.
Result<void> upsert_agent_resource_embedding(connection::DbExecutor& tx,
                                             const types::mutation::UpsertAgentResourceEmbedding& payload);
// Deleting nothing is success.
Result<void> remove_agent_resource_embedding(connection::DbExecutor& tx, AgentResourceType resource_type,
                                             std::string_view context_id, std::string_view resource_key);
// The context's file rows whose key is not kept; an empty list drops them all.
Result<void> prune_file_embeddings(connection::DbExecutor& tx, std::string_view context_id,
                                   const std::vector<std::string>& keep_keys);

}  // namespace bc::plugins::db::mutations::agent_resource_embedding

template <>
struct std::hash<bc::plugins::db::mutations::agent_resource_embedding::identity::Resource> {
    std::size_t operator()(
        const bc::plugins::db::mutations::agent_resource_embedding::identity::Resource& r) const noexcept {
        std::size_t h = std::hash<int>{}(static_cast<int>(r.resource_type));
        for (const std::string* part : {&r.context_id, &r.resource_key}) {
            h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        }
        return h;
    }
};

template <>
struct std::hash<bc::plugins::db::mutations::agent_resource_embedding::identity::MessengerChat> {
    std::size_t operator()(
        const bc::plugins::db::mutations::agent_resource_embedding::identity::MessengerChat& c) const noexcept {
        return std::hash<std::string>{}(c.chat_ref);
    }
};
