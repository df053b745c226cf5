#pragma once

// Watches over inotify: one thread per watch reads the kernel's events and
// sends them to a web view's channel as {kind, paths} records. A watch is a
// resource of the web view that made it; releasing it (a close, the web view
// destroyed, the plugin gone) stops and joins its thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/shell/invoke.hpp"
#include "platform/shell/paths/path_scope.hpp"
#include "platform/shell/resources.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell::fs {

struct WatchOptions {
    // Folders below a watched folder too, those made later included.
    bool recursive = false;
    // Zero sends each change at once; otherwise changes are gathered for this
    // long after the first one and sent together, repeats dropped.
    std::chrono::milliseconds delay{0};
};

class WatchCore;

class FsWatch final : public Resource {
public:
    explicit FsWatch(std::shared_ptr<WatchCore> core) : m_core(std::move(core)) {}
    ~FsWatch() override;

private:
    std::shared_ptr<WatchCore> m_core;
};

// Stops a watch's thread and lets go of its channel; idempotent, any thread.
void stop_watch(WatchCore& core);

// Starts watching canonical, admitted roots. Folders met on a recursive walk,
// and the paths of events, are sent only when `scope` admits them (hidden
// names stay out). Fails with "failed to open <path>: <system error>", "watch
// covers more than 4096 folders", "folder tree deeper than 256 levels" or
// "failed to watch <path>: <system error>".
Result<std::shared_ptr<WatchCore>> start_watch(const std::vector<std::filesystem::path>& roots, WatchOptions options,
                                               std::shared_ptr<const paths::PathScope> scope, ChannelSender sender);

}  // namespace bc::platform::shell::fs
