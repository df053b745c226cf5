#pragma once

// The embedding debounce state (managed state, registered empty at start-up)
// and the hooks a write calls with the embedding jobs it found. Nothing in
// this system queues a debounced job, so the map stays empty: starting does
// nothing and cancelling finds nothing.
//
// Threads: the hooks run on the database thread; the state's lock guards the
// map and is taken once per cancelled identity.

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/mutations/agent_resource_embedding.hpp"
#include "runtime/channel.hpp"

namespace bc::plugins::db::embedding_hook {

using mutations::agent_resource_embedding::EmbeddingJobIdentity;
using mutations::agent_resource_embedding::PendingEmbeddingJob;

// One debounced job: where its newer versions go, and how to stop the task
// that consumes them.
struct PendingTask {
    runtime::Sender<PendingEmbeddingJob> jobs;
    std::function<void()> abort;
};

struct EmbeddingDebounceState {
    struct Pending {
        std::mutex mutex;
        std::unordered_map<EmbeddingJobIdentity, PendingTask> tasks;
    };
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
};

// Drops the jobs: embedding work found after a write is not carried out.
void spawn_embedding_jobs(platform::shell::AppHandle app, std::vector<PendingEmbeddingJob> jobs);

// Aborts and forgets the pending task of each identity, in order. An empty
// list returns at once; so does an application without the state.
void cancel_embedding_jobs(platform::shell::AppHandle app, std::vector<EmbeddingJobIdentity> identities);

}  // namespace bc::plugins::db::embedding_hook
