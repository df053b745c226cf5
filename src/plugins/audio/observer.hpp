#pragma once

// The audio integration: the default output's volume and mute on demand,
// writes of both, and "audio-event" whenever the default output changes or
// the watched one changes its volume or mute.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/shell/app_handle.hpp"
#include "types/audio.hpp"
#include "types/error.hpp"

namespace bc::plugins::audio::output_volume {

// A fresh read: 301 "Failed to get default output device: OSStatus {}" (no
// server or no default sink), 302 "Failed to get volume: OSStatus {}", with
// PulseAudio's error number.
std::expected<types::audio::AudioState, types::error::Error> get_audio_state();
// min(percent, 100) on every channel; 301 as above, 304 "Failed to set
// volume: OSStatus {}" when the server refused the write.
std::expected<void, types::error::Error> set_volume(std::uint32_t percent);
// 301 as above, 305 "Failed to set mute: OSStatus {}".
std::expected<void, types::error::Error> set_mute(bool mute);

// Follows the default output: when it is another than the watched one, it is
// watched from now on and its state is sent to `app` while it lives. Holds
// the watched device's lock across the read and the emission.
void refresh_device_listeners(const platform::shell::WeakAppHandle& app);

// Called once by the set-up hook: starts the thread "audio-observer", which
// sends the first state and every change to `app` while it lives. A server
// that is away is looked for every 5 s; once back the state is sent again.
void start_volume_observer(const platform::shell::AppHandle& app);

namespace testing {
// As at start: no sound server has answered yet.
void forget_server();
// Starts an observer as the set-up hook does, replacing any earlier one and
// forgetting the watched device, with `retry` between looks for the server.
void start_observing(const platform::shell::AppHandle& app, std::chrono::milliseconds retry = std::chrono::seconds(5));
void stop_observing();
}  // namespace testing

}  // namespace bc::plugins::audio::output_volume
