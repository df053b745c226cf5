#pragma once

// The default output of the sound server (PulseAudio, or PipeWire's pulse
// server) through libpulse with a threaded main loop: its volume and mute,
// writes of both, and a subscription to its changes. Every operation is
// bounded (1 s); a connection the server dropped is made again at the next
// call.
//
// Threads: the calls may come from any thread; a Connection serialises its
// own calls. A subscription's callback runs on libpulse's main-loop thread and
// must not call back into the connection (hand the work to a thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/failure.hpp"

namespace bc::platform::os::audio {

// The volume scalar (1.0 is the server's normal volume) in whole percent:
// halves away from zero, NaN 0, clamped to 0..100.
std::uint32_t volume_percent_of(double scalar);

struct SinkState {
    // The sink's index on the server: the device id.
    std::uint32_t index = 0;
    // The loudest channel over the normal volume.
    double volume = 0;
    bool muted = false;
};

// Which step failed, and PulseAudio's error number (PA_ERR_*).
struct AudioFailure {
    enum class Step { Device, Volume, Write };
    Step step = Step::Device;
    int code = 0;
    // Write: the channels of the sink that refused it.
    std::uint32_t channels = 0;
    friend bool operator==(const AudioFailure&, const AudioFailure&) = default;
};

template <class T>
using AudioResult = std::expected<T, AudioFailure>;

// What a subscription reports.
enum class Change { Server, Sink };

class Connection {
public:
    // Connects to the server PULSE_SERVER names, or the user's own.
    static AudioResult<std::unique_ptr<Connection>> open();
    virtual ~Connection() = default;
    // Whether the server is still there.
    virtual bool alive() const = 0;
    // The default sink. Device: no connection or no default sink; Volume: its volume is unreadable.
    virtual AudioResult<SinkState> default_sink() = 0;
    // Every channel of the default sink at min(percent, 100) % of the normal volume.
    virtual AudioResult<void> set_volume(std::uint32_t percent) = 0;
    virtual AudioResult<void> set_mute(bool mute) = 0;
    // Calls `changed` for every change of the server (the default sink) and of
    // a sink (with its index). Replaces an earlier subscription.
    virtual AudioResult<void> subscribe(std::function<void(Change, std::uint32_t)> changed) = 0;
};

// For the commands: one connection shared by the process, made again when the
// server went away.
AudioResult<SinkState> default_sink();
AudioResult<void> set_volume(std::uint32_t percent);
AudioResult<void> set_mute(bool mute);

}  // namespace bc::platform::os::audio
