#include "context/app_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "context/identity.hpp"
#include "context/permissions/permissions.hpp"
#include "runtime/thread_name.hpp"

namespace bc::context {

platform::shell::AppContext generated_context() {
    platform::shell::WindowConfig main;
    main.label = "main";
    main.title = std::string(app_name);
    main.url = "index.html";
    main.size = {800, 600};
    main.visible = false;
    main.focus = false;
    main.fullscreen = true;
    return platform::shell::AppContext{{std::move(main)}, permission_producer()};
}

platform::shell::AppContext run_inner() {
    std::optional<platform::shell::AppContext> built;
    auto thread = runtime::spawn_named_thread(
        "app-context", [&built] { built = generated_context(); }, 8 * 1024 * 1024);
    if (!thread) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().to_string().c_str());
        std::abort();
    }
    thread->join();
    if (!built) {
        std::fprintf(stderr, "the generated context panicked during creation\n");
        std::_Exit(101);
    }
    return std::move(*built);
}

}  // namespace bc::context
