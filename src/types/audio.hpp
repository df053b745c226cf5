#pragma once

// The volume and mute of the default audio output, and the event that
// carries them in the result envelope. Plain values. Keys as written:
// {"volume_percent":100,"is_muted":true}.

#include <cstdint>

#include "types/json_result.hpp"
#include "util/json_record.hpp"

namespace bc::types::audio {

struct AudioState {
    std::uint32_t volume_percent = 0;
    bool is_muted = false;

    friend bool operator==(const AudioState&, const AudioState&) = default;
};

constexpr auto json_record(bc::json::Tag<AudioState>) {
    using namespace bc::json;
    return record<AudioState>("AudioState", Unknown::Ignore, field("volume_percent", &AudioState::volume_percent),
                              field("is_muted", &AudioState::is_muted));
}

// Only the "ok" form is sent.
using AudioEvent = json_result::JsonResult<AudioState>;

}  // namespace bc::types::audio
