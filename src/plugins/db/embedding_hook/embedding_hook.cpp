/*
 * Looks up the application's debounce state and takes cancelled identities out of its map one at a
 * time, running each entry's abort callback on the way; the spawn hook discards its arguments.
 */
#include "plugins/db/embedding_hook/embedding_hook.hpp"

namespace bc::plugins::db::embedding_hook {

void spawn_embedding_jobs(platform::shell::AppHandle app, std::vector<PendingEmbeddingJob> jobs) {
    (void)app;
    (void)jobs;
}

void cancel_embedding_jobs(platform::shell::AppHandle app, std::vector<EmbeddingJobIdentity> identities) {
    if (identities.empty()) return;
    auto* state = app.try_state<EmbeddingDebounceState>();
    if (state == nullptr) return;
    for (const auto& identity : identities) {
        std::optional<PendingTask> removed;
        {
            std::lock_guard lock(state->pending->mutex);
            auto found = state->pending->tasks.find(identity);
            if (found == state->pending->tasks.end()) continue;
            // Moved out before the erase, because erasing destroys the mapped value and its
            // callback is still needed.
            removed.emplace(std::move(found->second));
            state->pending->tasks.erase(found);
            if (removed->abort) removed->abort();
            // Dropping the entry closes its job channel.
            removed.reset();
        }
    }
}

}  // namespace bc::plugins::db::embedding_hook
