#pragma once

// What a write means for the agent's resource embeddings: which touched rows
// changed only in geometry (never worth re-embedding), and which embedding
// jobs a write starts or makes obsolete.
//
// The embedding subsystem is not part of this build: detection reads nothing,
// finds no job and nothing to cancel, and records the resources it would have
// looked at. Runs on the database thread inside the write's transaction.

#include <compare>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/live/live_events.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations::agent_resource_embedding {

using types::mutation::AgentResourceType;

// (table name, row id).
using GeometryOnlyRows = std::set<std::pair<std::string, std::string>>;

struct EmbeddingJobIdentity {
    std::string context_id;
    AgentResourceType resource_type = AgentResourceType::CanvasNote;
    std::string resource_key;
    friend auto operator<=>(const EmbeddingJobIdentity&, const EmbeddingJobIdentity&) = default;
    friend bool operator==(const EmbeddingJobIdentity&, const EmbeddingJobIdentity&) = default;
};

struct PendingEmbeddingJob {
    EmbeddingJobIdentity identity;
    std::string text;
    std::string content_hash;
    friend bool operator==(const PendingEmbeddingJob&, const PendingEmbeddingJob&) = default;
};

struct EmbeddingJobs {
    std::vector<PendingEmbeddingJob> start;
    std::vector<EmbeddingJobIdentity> cancel;
};

// ("canvas_app", id) for "canvasApp.updateRect", ("canvas_note", id) for
// "canvasNote.updateRect", the members of "canvasGroup.update" under their
// kinds' tables; empty for every other mutation. Reads nothing.
GeometryOnlyRows geometry_only_rows(const types::mutation::DbMutationInput& mutation);

// The jobs to start and the identities to cancel for the rows a write touched,
// leaving out the geometry-only ones.
Result<EmbeddingJobs> detect_embedding_jobs(connection::DbExecutor& tx, const std::vector<live::DirtyIdentity>& touched,
                                            const GeometryOnlyRows& geometry_only);

namespace testing {
// Per call, the touched embeddable rows ("<table> <id>") it would have read.
std::vector<std::vector<std::string>> detections();
// Forgets the calls so far and records from now on (nothing is kept before the first call).
void clear_detections();
}  // namespace testing

}  // namespace bc::plugins::db::mutations::agent_resource_embedding
