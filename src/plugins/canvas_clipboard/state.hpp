#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bc::plugins::canvas_clipboard {

// The pending cut of canvas objects, empty until a cut is made.
struct CanvasClipboardState {
    struct PendingCut {
        std::mutex mutex;
        std::optional<std::string> owner;
    };
    std::shared_ptr<PendingCut> pending = std::make_shared<PendingCut>();
};

}  // namespace bc::plugins::canvas_clipboard
