#include "plugins/db/mutations/agent_resource_embedding.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "plugins/db/mutations/common.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::mutations::agent_resource_embedding {
namespace {

namespace tm = types::mutation;

constexpr std::string_view embedding_app_sql =
    "SELECT context_id::text AS context_id, name, url FROM canvas_app WHERE id = $1::uuid AND deleted = false";

constexpr std::string_view embedding_note_sql =
    "SELECT context_id::text AS context_id, content FROM canvas_note WHERE id = $1::uuid AND deleted = false";

constexpr std::string_view embedding_added_chat_sql =
    "SELECT messenger_added_chat.context_id::text AS context_id, messenger_chat.data ->> 'title' AS title "
    "FROM messenger_added_chat INNER JOIN messenger_chat ON messenger_chat.id = messenger_added_chat.chat_ref "
    "WHERE messenger_added_chat.id = $1::uuid AND messenger_added_chat.deleted = false "
    "AND messenger_chat.deleted = false";

constexpr std::string_view embedding_chat_sql =
    "SELECT data ->> 'title' AS title FROM messenger_chat WHERE id = $1::uuid AND deleted = false";

// True when every live added-chat row of the chat already has a cache row
// with this hash (so also when the chat is added nowhere).
constexpr std::string_view embedding_chat_unchanged_sql =
    "SELECT NOT EXISTS (SELECT 1 FROM messenger_added_chat WHERE messenger_added_chat.chat_ref = $1::uuid "
    "AND messenger_added_chat.deleted = false AND NOT EXISTS (SELECT 1 FROM agent_resource_embedding "
    "WHERE agent_resource_embedding.resource_type = 'messenger_chat'::agent_resource_type "
    "AND agent_resource_embedding.resource_key = messenger_added_chat.id::text "
    "AND agent_resource_embedding.context_id = messenger_added_chat.context_id "
    "AND agent_resource_embedding.content_hash = $2)) AS unchanged";

constexpr std::string_view embedding_hash_sql =
    "SELECT content_hash FROM agent_resource_embedding "
    "WHERE context_id = $1::uuid AND resource_type = $2::agent_resource_type AND resource_key = $3";

constexpr std::string_view embedding_upsert_sql =
    "INSERT INTO agent_resource_embedding (context_id, resource_key, resource_type, embed_vector, content_hash) "
    "VALUES ($1::uuid, $2, $3::agent_resource_type, $4::vector, $5) "
    "ON CONFLICT (context_id, resource_type, resource_key) "
    "DO UPDATE SET embed_vector = excluded.embed_vector, content_hash = excluded.content_hash";

constexpr std::string_view embedding_remove_sql =
    "DELETE FROM agent_resource_embedding "
    "WHERE context_id = $1::uuid AND resource_type = $2::agent_resource_type AND resource_key = $3";

// An empty array keeps no key: `<> ALL('{}')` holds for every row.
constexpr std::string_view embedding_prune_sql =
    "DELETE FROM agent_resource_embedding WHERE resource_type = 'file'::agent_resource_type "
    "AND context_id = $1::uuid AND resource_key <> ALL($2::text[])";

Json embedding_type_name(AgentResourceType type) { return Json(std::string(json::enum_name(type))); }

// A column that is missing, NULL or not text is the empty text.
std::string_view embedding_column_text(const Json& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

std::string embedding_app_text(const Json& row) {
    std::string text(util::text::trim(embedding_column_text(row, "name")));
    text += ' ';
    text += util::text::trim(embedding_column_text(row, "url"));
    return std::string(util::text::trim(text));
}

std::string embedding_note_text(const Json& row) {
    return std::string(util::text::trim(embedding_column_text(row, "content")));
}

std::string embedding_title_text(const Json& row) {
    return std::string(util::text::trim(embedding_column_text(row, "title")));
}

// The tables whose rows are one cache row each: how to read a live row's
// context and text, and the type its cache rows carry.
struct EmbeddingSource {
    std::string_view table;
    AgentResourceType type;
    std::string_view sql;
    std::string (*text_of)(const Json& row);
};

constexpr EmbeddingSource embedding_sources[] = {
    {"canvas_app", AgentResourceType::CanvasApp, embedding_app_sql, embedding_app_text},
    {"canvas_note", AgentResourceType::CanvasNote, embedding_note_sql, embedding_note_text},
    {"messenger_added_chat", AgentResourceType::MessengerChat, embedding_added_chat_sql, embedding_title_text},
};

const EmbeddingSource* embedding_source_of(std::string_view table) {
    for (const auto& source : embedding_sources) {
        if (source.table == table) return &source;
    }
    return nullptr;
}

// Whether the cache row read for a resource holds the hash of `text`.
bool embedding_hash_matches(const std::optional<Json>& row, std::string_view text) {
    if (!row) return false;
    auto stored = row->find("content_hash");
    return stored != row->end() && stored->is_string() && stored->get_ref<const std::string&>() == content_hash(text);
}

// Rows sent in one round trip: a write touching 500 notes made 1,000 of them.
constexpr std::size_t embedding_rows_together = 128;

// A live row of a source table.
struct LiveResource {
    const EmbeddingSource* source;
    const std::string* row_id;
};

// Live rows: each one's context and text, and a job unless the cache already
// holds that text's hash. The rows' reads go together, then the cache reads
// of those with text; only reads, so their order among themselves is free.
Result<void> embedding_detect_resources(connection::DbExecutor& tx, std::span<const LiveResource> rows,
                                        std::vector<PendingEmbeddingJob>& start) {
    struct Found {
        const LiveResource* resource;
        std::string context_id;
        std::string text;
    };
    std::vector<connection::Statement> statements;
    std::vector<Found> found;
    for (std::size_t begin = 0; begin < rows.size(); begin += embedding_rows_together) {
        const auto slice = rows.subspan(begin, std::min(embedding_rows_together, rows.size() - begin));
        statements.clear();
        for (const auto& resource : slice) statements.push_back({resource.source->sql, {Json(*resource.row_id)}});
        auto read = tx.query_rows_together(statements);
        found.clear();
        for (std::size_t i = 0; i < slice.size(); ++i) {
            connection::Rows row = BC_TRY(std::move(read[i]));
            if (row.empty()) continue;
            auto context = row.front().find("context_id");
            if (context == row.front().end() || !context->is_string()) continue;
            std::string text = slice[i].source->text_of(row.front());
            if (text.empty()) continue;
            found.push_back(Found{&slice[i], context->get<std::string>(), std::move(text)});
        }
        statements.clear();
        for (const auto& f : found) {
            statements.push_back(
                {embedding_hash_sql,
                 {Json(f.context_id), embedding_type_name(f.resource->source->type), Json(*f.resource->row_id)}});
        }
        auto checked = tx.query_rows_together(statements);
        for (std::size_t i = 0; i < found.size(); ++i) {
            connection::Rows row = BC_TRY(std::move(checked[i]));
            Found& f = found[i];
            if (embedding_hash_matches(row.empty() ? std::nullopt : std::optional<Json>(std::move(row.front())),
                                       f.text)) {
                continue;
            }
            start.emplace_back(job::Resource{std::move(f.context_id), f.resource->source->type, *f.resource->row_id,
                                             std::move(f.text)});
        }
    }
    return {};
}

Result<void> embedding_detect_chat(connection::DbExecutor& tx, const std::string& chat_id,
                                   std::vector<PendingEmbeddingJob>& start) {
    auto row = BC_TRY(tx.query_one(embedding_chat_sql, {Json(chat_id)}));
    if (!row) return {};
    std::string text = embedding_title_text(*row);
    if (text.empty()) return {};
    auto tested = BC_TRY(tx.query_one(embedding_chat_unchanged_sql, {Json(chat_id), Json(content_hash(text))}));
    if (tested) {
        auto unchanged = tested->find("unchanged");
        if (unchanged != tested->end() && unchanged->is_boolean() && unchanged->get<bool>()) return {};
    }
    start.emplace_back(job::MessengerChat{chat_id, std::move(text)});
    return {};
}

Result<void> embedding_remove(connection::DbExecutor& tx, AgentResourceType type, const live::DirtyIdentity& dirty,
                              std::vector<EmbeddingJobIdentity>& cancel) {
    auto removed = BC_TRY(remove_if_context_known(tx, type, dirty, dirty.row_id));
    if (removed) cancel.push_back(std::move(*removed));
    return {};
}

}  // namespace

std::string content_hash(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

GeometryOnlyRows geometry_only_rows(const tm::DbMutationInput& mutation) {
    GeometryOnlyRows rows;
    const tm::ExecuteMutationInput* input = mutation.public_mutation();
    if (input == nullptr) return rows;
    if (input->holds<tm::CanvasAppUpdateRect>()) {
        rows.emplace("canvas_app", input->get<tm::CanvasAppUpdateRect>().args.id);
    } else if (input->holds<tm::CanvasNoteUpdateRect>()) {
        rows.emplace("canvas_note", input->get<tm::CanvasNoteUpdateRect>().args.id);
    } else if (input->holds<tm::CanvasGroupUpdate>()) {
        // Splits and files carry no embedded text.
        for (const auto& patch : input->get<tm::CanvasGroupUpdate>().args.members) {
            if (patch.member.kind == tm::CanvasGroupMemberKind::App) {
                rows.emplace("canvas_app", patch.member.id);
            } else if (patch.member.kind == tm::CanvasGroupMemberKind::Note) {
                rows.emplace("canvas_note", patch.member.id);
            }
        }
    }
    return rows;
}

Result<EmbeddingJobs> detect_embedding_jobs(connection::DbExecutor& tx, const std::vector<live::DirtyIdentity>& dirty,
                                            const GeometryOnlyRows& geometry_only) {
    EmbeddingJobs jobs;
    // Consecutive live rows of the source tables are read together; anything
    // that writes or reads otherwise waits for them, so the order holds.
    std::vector<LiveResource> live_run;
    const auto flush = [&]() -> Result<void> {
        BC_TRY(embedding_detect_resources(tx, live_run, jobs.start));
        live_run.clear();
        return {};
    };
    for (const auto& row : dirty) {
        const std::string& table = row.table_name;
        if (!row.deleted && !geometry_only.empty() && geometry_only.contains({table, row.row_id})) continue;
        const EmbeddingSource* source = embedding_source_of(table);
        if (source != nullptr && !row.deleted) {
            live_run.push_back(LiveResource{source, &row.row_id});
            continue;
        }
        BC_TRY(flush());
        if (source != nullptr) {
            BC_TRY(embedding_remove(tx, source->type, row, jobs.cancel));
        } else if (table == "messenger_chat") {
            // A chat's cache rows go with its added-chat rows.
            if (row.deleted) {
                jobs.cancel.emplace_back(identity::MessengerChat{row.row_id});
            } else {
                BC_TRY(embedding_detect_chat(tx, row.row_id, jobs.start));
            }
        }
    }
    BC_TRY(flush());
    return jobs;
}

Result<bool> is_unchanged(connection::DbExecutor& tx, std::string_view context_id, AgentResourceType resource_type,
                          std::string_view resource_key, std::string_view text) {
    auto row = BC_TRY(
        tx.query_one(embedding_hash_sql, {Json(context_id), embedding_type_name(resource_type), Json(resource_key)}));
    return embedding_hash_matches(row, text);
}

Result<std::optional<EmbeddingJobIdentity>> remove_if_context_known(connection::DbExecutor& tx,
                                                                    AgentResourceType resource_type,
                                                                    const live::DirtyIdentity& dirty,
                                                                    std::string_view row_id) {
    if (!dirty.context_id) {
        log::warn(log_target,
                  "[agent_resource_embedding] dirty {} row {} has no context_id, skipping embedding removal",
                  dirty.table_name, dirty.row_id);
        return std::nullopt;
    }
    BC_TRY(remove_agent_resource_embedding(tx, resource_type, *dirty.context_id, row_id));
    return EmbeddingJobIdentity(identity::Resource{resource_type, *dirty.context_id, std::string(row_id)});
}

Result<void> upsert_agent_resource_embedding(connection::DbExecutor& tx,
                                             const tm::UpsertAgentResourceEmbedding& payload) {
    Json vector = Json::array();
    for (double value : payload.embed_vector) vector.push_back(value);
    return common::execute_sql(tx, embedding_upsert_sql,
                               {Json(payload.context_id), Json(payload.resource_key),
                                embedding_type_name(payload.resource_type), std::move(vector),
                                Json(payload.content_hash)});
}

Result<void> remove_agent_resource_embedding(connection::DbExecutor& tx, AgentResourceType resource_type,
                                             std::string_view context_id, std::string_view resource_key) {
    return common::execute_sql(tx, embedding_remove_sql,
                               {Json(context_id), embedding_type_name(resource_type), Json(resource_key)});
}

Result<void> prune_file_embeddings(connection::DbExecutor& tx, std::string_view context_id,
                                   const std::vector<std::string>& keep_keys) {
    Json keys = Json::array();
    for (const auto& key : keep_keys) keys.push_back(key);
    return common::execute_sql(tx, embedding_prune_sql, {Json(context_id), std::move(keys)});
}

}  // namespace bc::plugins::db::mutations::agent_resource_embedding
