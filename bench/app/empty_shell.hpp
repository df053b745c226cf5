#pragma once

// A shell with no windows and no plugins, built once for the process, for
// benchmarks whose code under test wants an application handle (for events
// that nobody listens to). Null when it cannot be built.

#include <optional>

#include "platform/shell/app.hpp"

namespace bc::bench {

inline const platform::shell::AppHandle* empty_shell() {
    static std::optional<platform::shell::App> app = [] {
        platform::shell::Builder builder;
        auto built = builder.build({});
        if (!built) return std::optional<platform::shell::App>();
        return std::optional<platform::shell::App>(std::move(*built));
    }();
    return app ? &app->handle() : nullptr;
}

}  // namespace bc::bench
