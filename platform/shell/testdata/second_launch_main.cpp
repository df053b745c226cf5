// A second launch for the single-instance tests: builds an application with
// the single-instance plugin on its defaults (the folder comes from
// XDG_RUNTIME_DIR) and the tests' identifier, whose set-up hands this launch to the running instance
// and ends the process with code 0. Exit code 3 means this process became the
// primary instance instead; 4 that building failed.

#include <cstdio>
#include <string>
#include <utility>

#include "platform/shell/app.hpp"
#include "platform/shell/single_instance.hpp"

int main() {
    namespace shell = bc::platform::shell;
    shell::Builder builder;
    shell::single_instance::Settings settings;
    settings.identifier = "com.brindlecourt.shell-test";
    builder.plugin(shell::single_instance::single_instance_plugin(std::move(settings)));
    auto app = builder.build({});
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().to_string().c_str());
        return 4;
    }
    return 3;
}
