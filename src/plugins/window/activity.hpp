#pragma once

namespace bc::platform::shell {
class App;
}

namespace bc::plugins::window::activity {

// Not built yet (window-activity tracking): recorded, nothing is tracked.
void init(platform::shell::App& app);

}  // namespace bc::plugins::window::activity
