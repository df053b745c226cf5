#pragma once

#include <memory>
#include <mutex>

namespace bc::plugins::rclone {

// The cloud-sync daemon's state; no daemon runs until cloud sync starts it.
struct RcloneState {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
};

}  // namespace bc::plugins::rclone
