/*
 * Maps the audio plugin's command ids onto the output volume functions and turns their results
 * into replies. A failure passes on the Error from below unchanged, and any other id is answered
 * as not available.
 */
#include "plugins/audio/commands.hpp"

#include "plugins/audio/observer.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::audio::commands {

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    switch (call.id()) {
        case dispatch::CommandId::get_audio_state_command: {
            auto state = output_volume::get_audio_state();
            if (!state) return dispatch::Reply::error(std::move(state).error());
            return dispatch::Reply::value(bc::json::write(*state));
        }
        case dispatch::CommandId::set_volume_command: {
            // Success is answered with null and not with the new state; a caller that wants the
            // value asks with get_audio_state_command.
            auto done = output_volume::set_volume(call.required<std::uint32_t>("volumePercent"));
            if (!done) return dispatch::Reply::error(std::move(done).error());
            return dispatch::Reply::null();
        }
        case dispatch::CommandId::set_mute_command: {
            auto done = output_volume::set_mute(call.required<bool>("mute"));
            if (!done) return dispatch::Reply::error(std::move(done).error());
            return dispatch::Reply::null();
        }
        default: return dispatch::Reply::not_available();
    }
}

}  // namespace bc::plugins::audio::commands
