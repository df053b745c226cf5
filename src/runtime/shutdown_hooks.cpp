/*
 * Keeps a process-wide table of callbacks per runtime, to be run when that runtime shuts down.
 * Registration, removal, shutdown and destruction all change the table under one mutex, but hooks
 * are called and destroyed outside it, so they may use these functions themselves. A runtime's
 * address is only a key here and is not dereferenced.
 */
#include "runtime/shutdown_hooks.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace bc::runtime {

namespace {

// Ids are shared by all runtimes and not reused, so an old ticket cannot match a hook of a later
// runtime at the same address.
struct ShutdownHookTable {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<const Runtime*, std::map<std::uint64_t, UniqueFunction<void()>>> hooks;
    std::set<const Runtime*> shut_down;
};

ShutdownHookTable& hook_table() {
    static auto* table = new ShutdownHookTable();  // lives until exit: hooks may be removed from static destructors
    return *table;
}

}  // namespace

bool ShutdownHook::remove() {
    if (m_runtime == nullptr) return false;
    auto& table = hook_table();
    UniqueFunction<void()> dropped;  // destroyed outside the lock
    // Must stay below `dropped`: locals are destroyed in reverse order, so the mutex is free when
    // the captures go. Their destructors may call back in here, and the mutex is not recursive.
    std::lock_guard lock(table.mutex);
    auto it = table.hooks.find(m_runtime);
    if (it == table.hooks.end()) return false;
    auto hook = it->second.find(m_id);
    if (hook == it->second.end()) return false;
    dropped = std::move(hook->second);
    it->second.erase(hook);
    if (it->second.empty()) table.hooks.erase(it);
    m_runtime = nullptr;
    return true;
}

ShutdownHook on_shutdown(Runtime& runtime, UniqueFunction<void()> hook) {
    auto& table = hook_table();
    {
        std::lock_guard lock(table.mutex);
        if (!table.shut_down.contains(&runtime)) {
            const auto id = table.next_id++;
            table.hooks[&runtime].emplace(id, std::move(hook));
            return ShutdownHook(&runtime, id);
        }
    }
    // Reached only after shutdown has begun, with the lock released. The empty ticket returned
    // makes remove() answer false.
    hook();
    return {};
}

namespace detail {

namespace {

using HookMap = std::map<std::uint64_t, UniqueFunction<void()>>;

// The runtime's hooks, taken out of the table; the caller holds its lock.
HookMap take_hooks(ShutdownHookTable& table, const Runtime* runtime) {
    HookMap out;
    if (auto it = table.hooks.find(runtime); it != table.hooks.end()) {
        out = std::move(it->second);
        table.hooks.erase(it);
    }
    return out;
}

}  // namespace

void run_shutdown_hooks(const Runtime* runtime) {
    auto& table = hook_table();
    HookMap hooks;
    {
        std::lock_guard lock(table.mutex);
        // Marking and taking happen under one lock, so a concurrent on_shutdown() either gets its
        // hook into this batch or runs it itself. A repeated shutdown finds no hooks left.
        table.shut_down.insert(runtime);
        hooks = take_hooks(table, runtime);
    }
    // The map is sorted by id, so hooks run in the order they were registered.
    for (auto& [id, hook] : hooks) hook();
}

void forget_runtime(const Runtime* runtime) {
    auto& table = hook_table();
    HookMap dropped;  // destroyed outside the lock
    std::lock_guard lock(table.mutex);
    table.shut_down.erase(runtime);
    dropped = take_hooks(table, runtime);
}

}  // namespace detail

}  // namespace bc::runtime
