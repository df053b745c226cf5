#include "plugins/auth/callback_server.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"

namespace bc::plugins::auth::callback_server {

namespace {

struct ServerEntry {
    std::uint64_t id = 0;
    std::shared_ptr<LoopbackListener> listener;
};

struct Servers {
    std::mutex mutex;
    std::map<std::uint16_t, ServerEntry> by_port;
    std::uint64_t next_id = 1;
};

Servers& servers() {
    static Servers table;
    return table;
}

void stop_entry(ServerEntry entry) {
    // A listener that served its callback has stopped already.
    if (entry.listener && entry.listener->serving()) (void)entry.listener->stop();
}

}  // namespace

Result<std::uint16_t> start(std::string page, LoopbackListener::Handler handler, LoopbackListenerOptions options) {
    auto started = LoopbackListener::start(std::move(page), std::move(handler), options);
    if (!started) return std::unexpected(std::move(started.error()).context("failed to start OAuth callback listener"));
    std::shared_ptr<LoopbackListener> listener = std::move(*started);
    const std::uint16_t port = listener->port();
    ServerEntry replaced;
    {
        std::lock_guard lock(servers().mutex);
        auto& entry = servers().by_port[port];
        replaced = std::move(entry);
        entry = ServerEntry{servers().next_id++, std::move(listener)};
    }
    stop_entry(std::move(replaced));
    return port;
}

void cancel(std::uint16_t port) {
    ServerEntry entry;
    {
        std::lock_guard lock(servers().mutex);
        auto found = servers().by_port.find(port);
        if (found == servers().by_port.end()) return;
        entry = std::move(found->second);
        servers().by_port.erase(found);
    }
    stop_entry(std::move(entry));
}

void cancel_later(std::uint16_t port) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(servers().mutex);
        auto found = servers().by_port.find(port);
        if (found == servers().by_port.end()) return;
        id = found->second.id;
    }
    (void)runtime::run_after(std::chrono::seconds(60), [port, id] {
        ServerEntry entry;
        {
            std::lock_guard lock(servers().mutex);
            auto found = servers().by_port.find(port);
            if (found == servers().by_port.end() || found->second.id != id) return;
            entry = std::move(found->second);
            servers().by_port.erase(found);
        }
        stop_entry(std::move(entry));
    });
}

std::size_t registered() {
    std::lock_guard lock(servers().mutex);
    return servers().by_port.size();
}

}  // namespace bc::plugins::auth::callback_server
