#pragma once

// System toasts: the desktop's notification server shows them. One backend
// serves the process; it is made at set-up (tests install their own) and is
// reached without a handle, so the exit can take every toast back.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bc::platform::os::notifications {

struct Toast {
    std::string title;
    std::string body;
    std::optional<std::filesystem::path> icon_path;
    // The notification's key: a later show with the same identifier replaces
    // the toast, a close takes it back.
    std::string identifier;
    // The context the toast belongs to, or "everyone".
    std::string group;
};

// Every call returns at once and never waits on the server.
class ToastBackend {
public:
    virtual ~ToastBackend() = default;
    virtual void show(Toast toast) = 0;
    virtual void close(std::vector<std::string> identifiers) = 0;
    // Takes back every shown toast whose group is not among `kept_groups`.
    virtual void retain(std::vector<std::string> kept_groups) = 0;
    // Waits at most `limit` for the closes queued so far to reach the server.
    virtual void flush(std::chrono::milliseconds limit) = 0;
    // A server is there to show toasts; while false, shows are dropped and
    // close and retain do nothing.
    virtual bool available() const = 0;
};

// The process's backend; null until one is installed.
std::shared_ptr<ToastBackend> backend();
void install(std::shared_ptr<ToastBackend> backend);

}  // namespace bc::platform::os::notifications
