#pragma once

#include <memory>
#include <mutex>

namespace bc::plugins::clipboard {

// The system-clipboard context, opened on first use and shared by commands.
struct ClipboardState {
    struct Shared {
        std::mutex mutex;
        bool opened = false;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

}  // namespace bc::plugins::clipboard
