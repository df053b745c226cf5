/*
 * Runs a producer at most once on a detached thread and answers permission queries from what it
 * handed over. Each query goes through resolved(), which returns the published pointer or falls
 * back to resolve_slow(); that starts the builder if needed and waits for State::run() to settle
 * the phase. A failure is final: later queries get the same error and the producer is not tried
 * again.
 */
#include "platform/shell/authority.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::platform::shell {

namespace {

constexpr std::string_view log_target = "brindlecourt_lib::platform::shell::authority";
// Given for a producer that failed, threw or returned null tables alike; only the log tells which.
constexpr std::string_view panicked_text = "runtime authority builder thread panicked";
constexpr std::string_view spawn_text = "failed to spawn runtime authority builder thread";
constexpr std::string_view no_builder_text = "runtime authority has neither resolved data nor a builder";

}  // namespace

// Moves forward only: Idle to Running to Done or Failed, or to SpawnFailed when no thread could be
// made.
enum class AuthorityPhase : std::uint8_t { Idle, Running, Done, Failed, SpawnFailed };
using Phase = AuthorityPhase;

// Shared with the builder thread, which may outlive the authority's owner
// only until it has stored its result.
struct Authority::State {
    // Guards phase, producer and data. Once the phase is Done, data is not written again, which is
    // what lets readers use it without the lock.
    std::mutex mutex;
    std::condition_variable done;
    Phase phase = Phase::Idle;
    AuthorityProducer producer;
    std::size_t stack_size = authority_builder_stack;
    AuthorityData data;

    void run() {
        AuthorityProducer body;
        {
            // Taken out under the lock but called without it, so has_producer() and start() do not
            // block while the tables are built.
            std::lock_guard lock(mutex);
            body = std::move(producer);
        }
        std::optional<AuthorityData> made;
        try {
            auto result = body();
            if (result) {
                made = *result;
            } else {
                log::error(log_target, "the permission producer failed: {}", result.error().to_string());
            }
        } catch (const std::exception& e) {
            log::error(log_target, "the permission producer threw: {}", e.what());
        }
        // check() and manifest() dereference these pointers without a test of their own, so half a
        // result counts as a failure.
        if (made && (made->table == nullptr || made->manifests == nullptr)) {
            log::error(log_target, "the permission producer handed over no table");
            made.reset();
        }
        std::lock_guard lock(mutex);
        if (made) {
            data = *made;
            phase = Phase::Done;
        } else {
            phase = Phase::Failed;
        }
        done.notify_all();
    }
};

Authority::Authority(AuthorityProducer producer, std::size_t stack_size) : m_state(std::make_shared<State>()) {
    m_state->producer = std::move(producer);
    m_state->stack_size = stack_size;
}

// Does not wait for a running builder, whose share of the state keeps it alive until run() ends.
Authority::~Authority() = default;

bool Authority::has_producer() const {
    if (m_ready.load(std::memory_order_acquire) != nullptr) {
        return true;
    }
    std::lock_guard lock(m_state->mutex);
    // run() empties the producer, so any phase past Idle, failures included, proves there was one.
    return m_state->phase != Phase::Idle || static_cast<bool>(m_state->producer);
}

Result<void> Authority::start() {
    std::unique_lock lock(m_state->mutex);
    // Tested before the next condition, which would report this phase as success.
    if (m_state->phase == Phase::SpawnFailed) {
        return fail(std::string(spawn_text));
    }
    // Success here does not mean data: it also covers a missing producer and a build that failed.
    // resolve_slow() tells these apart.
    if (m_state->phase != Phase::Idle || !m_state->producer) {
        return {};
    }
    // The lock is held until the spawn's outcome is known, so another caller sees Running only
    // when a thread exists to wake it.
    m_state->phase = Phase::Running;
    // The thread holds the state, not the authority, so it never waits on
    // an owner that is going away.
    auto thread = runtime::spawn_named_thread(
        "runtime-authority-builder", [state = m_state] { state->run(); }, m_state->stack_size);
    if (!thread) {
        m_state->phase = Phase::SpawnFailed;
        m_state->producer = nullptr;
        lock.unlock();
        log::error(log_target, "{}", thread.error().to_string());
        return fail(std::string(spawn_text));
    }
    thread->detach();
    return {};
}

Result<const AuthorityData*> Authority::resolve_slow() {
    {
        // Must come before start(), which succeeds without a producer and would leave the wait
        // below without end. The block ends first because start() locks the same mutex.
        std::lock_guard lock(m_state->mutex);
        if (m_state->phase == Phase::Idle && !m_state->producer) {
            return fail(std::string(no_builder_text));
        }
    }
    if (auto started = start(); !started) {
        return std::unexpected(std::move(started).error());
    }
    std::unique_lock lock(m_state->mutex);
    m_state->done.wait(lock, [this] { return m_state->phase == Phase::Done || m_state->phase == Phase::Failed; });
    if (m_state->phase == Phase::Failed) {
        return fail(std::string(panicked_text));
    }
    // Pairs with the acquire load in resolved(): whoever sees the pointer sees the finished data.
    // It points into m_state, so it must not be used after the authority is gone.
    m_ready.store(&m_state->data, std::memory_order_release);
    return &m_state->data;
}

Result<GrantMatch> Authority::check(std::string_view command, const Caller& caller) {
    const AuthorityData* data = BC_TRY(resolved());
    return match(*data->table, command, caller);
}

Result<CallScopes> Authority::scopes(std::string_view command, const GrantMatch& found) {
    const AuthorityData* data = BC_TRY(resolved());
    CallScopes out;
    for (const CommandGrant* grant : found.view()) {
        if (!grant->has_scope) {
            continue;
        }
        const PermissionScope* scope = data->table->find_scope(grant->scope);
        // One unknown id, or one scope too many below, fails the whole call instead of passing on
        // a partial list.
        if (scope == nullptr) {
            return fail("missing command scope for key {}", grant->scope);
        }
        if (!out.add_command_scope(scope)) {
            return fail("command {} names more scopes than a call carries", command);
        }
    }
    out.set_global_scope(data->table->find_global_scope(plugin_of_key(command)));
    return out;
}

Result<bool> Authority::app_commands_checked() {
    const AuthorityData* data = BC_TRY(resolved());
    return data->table->app_commands_checked;
}

Result<const Manifest*> Authority::manifest(std::string_view key) {
    const AuthorityData* data = BC_TRY(resolved());
    return data->manifests->find(key);
}

// "plugin:fs|read" gives "fs"; without a bar, "plugin:fs" gives "fs" too. The result is a view
// into `key` and must not outlive it.
std::string_view plugin_of_key(std::string_view key) {
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix)) {
        return {};
    }
    const std::string_view rest = key.substr(prefix.size());
    return rest.substr(0, rest.find('|'));
}

}  // namespace bc::platform::shell
