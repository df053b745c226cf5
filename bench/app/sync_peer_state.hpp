#pragma once

// For the sync benchmarks: a database state pointed at the backend peer, with
// the production worker's write and shape-apply handlers, whose ticks the
// benchmark runs itself, and the sign-in that lets them through.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "plugins/auth/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/sync/db_thread.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace bc::bench {

// The database of `conninfo` with the production write handlers.
inline plugins::db::state::DbStateOptions peer_state_options(const std::filesystem::path& folder,
                                                             const std::string& conninfo) {
    plugins::db::state::DbStateOptions o = plugins::db::state::testing::write_state_options(folder, conninfo);
    o.worker = [conninfo](const platform::shell::AppHandle& app, const std::filesystem::path&) {
        plugins::db::worker::DbWorkerOptions w;
        w.open = [conninfo] { return plugins::db::connection::EmbeddedDbConnection::connect(conninfo); };
        plugins::db::worker::install_write_handlers(w.handlers, app);
        return w;
    };
    return o;
}

// Server sync at the peer at `origin` (HTTPS, trusted through `ca_pem`). The
// scheduler's own timers run on `still`, whose clock never moves, and its
// ticks do nothing: the benchmark runs the lanes' ticks.
inline plugins::db::sync::state::SyncStateOptions peer_sync_options(const std::string& origin,
                                                                    const std::string& ca_pem,
                                                                    runtime::Runtime& still) {
    namespace sync = plugins::db::sync;
    sync::state::SyncStateOptions o;
    o.sync_http = {.extra_ca_pem = ca_pem};
    o.backend_api_url = [origin]() -> Result<std::string> { return origin + "/"; };
    o.sync_runtime = &still;
    o.sync_tick = [](sync::SyncLane, sync::DbSyncRunInput, std::uint64_t) -> Result<sync::DbSyncTickOutput> {
        return sync::DbSyncTickOutput{sync::DbSyncTickStatus::Idle, 36000000, {}};
    };
    return o;
}

// `user` signed in with the peer's `token` for a day.
inline void sign_in_with_token(plugins::auth::AuthState& auth, const std::string& user, const std::string& token) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auth.with_inner([&](plugins::auth::AuthInner& inner) {
        plugins::auth::replace_tokens_inner(
            inner,
            plugins::auth::TokenData{
                .access_token = token, .expires_at = now + 24 * 3600, .user_id = user, .id_token_sub = user},
            plugins::auth::AuthSession{user, std::nullopt, plugins::auth::AuthSessionStatus::Authenticated});
        return 0;
    });
}

// A row the peer holds from the start, as an insert of `table`.
inline Json peer_insert(std::string_view table, Json row, std::string_view stamp) {
    row["updated_at"] = stamp;
    row["deleted"] = false;
    return Json{{"op", "insert"}, {"table", table}, {"row", std::move(row)}};
}

// Read ticks (`read_tick`) until `done` says the outbox has no mutation
// waiting for its echo ("0"), at most 40; "" or what went wrong.
template <typename ReadTick, typename Waiting>
std::string settle_outbox_echoes(ReadTick&& read_tick, Waiting&& waiting, int* ticks = nullptr) {
    for (int tick = 0; tick < 40; ++tick) {
        const std::string left = waiting();
        if (left == "0") return {};
        if (left.starts_with("!")) return left;
        if (auto done = read_tick(); !done) return "read: " + done.error().to_string();
        if (ticks != nullptr) ++*ticks;
    }
    return "the echoes did not settle the outbox";
}

}  // namespace bc::bench
