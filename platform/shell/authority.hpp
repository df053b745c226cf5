#pragma once

// The command-permission authority: the table and the manifests that a
// one-shot producer (carried by the application context) hands over once.
//
// The shell starts the producer when the application is built, on a builder
// thread of its own (8 MiB stack). The first check, scope lookup, flag read
// or manifest query waits for it, and starts it if nothing did. Once done,
// readers on any thread share the finished (static) tables without a lock.
//
// Failures: "runtime authority builder thread panicked" (the producer failed
// or threw), "failed to spawn runtime authority builder thread", "runtime
// authority has neither resolved data nor a builder" (no producer), "missing
// command scope for key {}" (a grant names an id the table lacks).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/shell/permission_table.hpp"
#include "platform/shell/permissions.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell {

// What the producer hands over: views of tables that live as long as the
// process.
struct AuthorityData {
    const ManifestTable* manifests = nullptr;
    const CommandPermissionTable* table = nullptr;
};

// Run once, on the builder thread.
using AuthorityProducer = std::function<Result<AuthorityData>()>;

inline constexpr std::size_t authority_builder_stack = 8 * 1024 * 1024;

class Authority {
public:
    // An empty producer makes an authority that refuses every use.
    explicit Authority(AuthorityProducer producer = {}, std::size_t stack_size = authority_builder_stack);
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;
    ~Authority();

    // Whether it was given a producer (lock-free once the data is there).
    bool has_producer() const;
    // Starts the builder thread unless it was started; fails with "failed to
    // spawn runtime authority builder thread". Without a producer: nothing.
    Result<void> start();

    // The finished data; waits for the builder (starting it when needed).
    Result<const AuthorityData*> resolved() {
        if (const AuthorityData* ready = m_ready.load(std::memory_order_acquire)) {
            return ready;
        }
        return resolve_slow();
    }

    // The grants that permit `command` for `caller`, or an empty match.
    Result<GrantMatch> check(std::string_view command, const Caller& caller);
    // The scopes of a permitted call: the command scopes of its matching
    // grants in order and the global scope of the command's plugin.
    Result<CallScopes> scopes(std::string_view command, const GrantMatch& match);
    // Whether the application's own commands are checked from local pages.
    Result<bool> app_commands_checked();
    // A manifest by key ("core", "core:window", "fs"); null for none.
    Result<const Manifest*> manifest(std::string_view key);

private:
    Result<const AuthorityData*> resolve_slow();

    struct State;
    std::shared_ptr<State> m_state;
    // Set once the data is there: the lock-free path of every later read.
    std::atomic<const AuthorityData*> m_ready{nullptr};
};

// The plugin name of a "plugin:<name>|<command>" key (empty otherwise).
std::string_view plugin_of_key(std::string_view key);

}  // namespace bc::platform::shell
