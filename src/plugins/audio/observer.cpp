#include "plugins/audio/observer.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::audio::macos {

void start_volume_observer() {
    startup_journal::record("plugins::audio::macos::start_volume_observer");
}

}  // namespace bc::plugins::audio::macos
