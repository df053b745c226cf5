#pragma once

// For tests: a pulseaudio of the test's own on a socket in a temporary
// folder, with two null sinks "first" (the default) and "second". Starting it
// points PULSE_SERVER at it for this process; the end removes the variable.
// pactl drives it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::os::audio::testing {

class PulseBed {
public:
    // Why the bed cannot run here (a missing program), or empty.
    static std::string missing();
    static Result<std::unique_ptr<PulseBed>> start();
    PulseBed(const PulseBed&) = delete;
    PulseBed& operator=(const PulseBed&) = delete;
    ~PulseBed();

    const std::string& server() const { return m_server; }
    // Runs pactl with `args` against the bed; fails unless it exits 0.
    Result<void> pactl(const std::vector<std::string>& args) const;
    // Kills the server (SIGKILL); its clients lose their connection.
    void kill();
    // Starts it again on the same socket, with the same sinks.
    Result<void> restart();

private:
    PulseBed() = default;
    Result<void> launch();

    std::string m_folder;
    std::string m_server;
    pid_t m_pid = -1;
};

}  // namespace bc::platform::os::audio::testing
