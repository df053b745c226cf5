// brindlecourt-bindgen: writes the front end's typed declarations from the
// typed-bindings builder's export, or checks that a committed copy is current.
//
//   brindlecourt-bindgen FILE          write FILE
//   brindlecourt-bindgen --check FILE  exit 1 when FILE is not what would be written
//   brindlecourt-bindgen --samples OUT DECLARATIONS
//                                      write the writers' samples, typed by the
//                                      declarations at DECLARATIONS, to OUT
//
// Run at build time (scripts/bindgen, CTest), never by the application.

#include <cstdio>
#include <string_view>

#include "bindings/declarations/typescript.hpp"
#include "samples.hpp"
#include "lib/dispatch/type_descriptions.hpp"
#include "platform/shell/invoke.hpp"
#include "plugins/browser/scripts/telegram/event.hpp"
#include "util/atomic_file.hpp"

namespace {

// The messenger bridge's events go to the messenger overlay by fixed names,
// outside the typed event table; their payloads are the messenger page's
// own data. Declared by name so the front end's listeners are checked.
std::string messenger_event_names() {
    namespace telegram = bc::plugins::browser::scripts::telegram;
    std::string text =
        "\n// The messenger bridge's events, sent to the \"messenger-overlay\" web view alone;\n"
        "// their payloads are the messenger page's own data.\nexport type MessengerEventName =";
    for (std::size_t i = 0; i < telegram::telegram_event_count; ++i) {
        const auto name = telegram::frontend_event_name(static_cast<telegram::TelegramEventName>(i));
        if (name.empty()) continue;
        text += "\n  | \"";
        text += name;
        text += '"';
    }
    text += ";\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
    const bool samples = argc == 4 && std::string_view(argv[1]) == "--samples";
    if (!(argc == 2 && argv[1][0] != '-') && !check && !samples) {
        std::fprintf(stderr, "usage: brindlecourt-bindgen [--check] FILE | --samples OUT DECLARATIONS\n");
        return 2;
    }
    const std::filesystem::path file = samples ? argv[2] : argv[argc - 1];
    // The same builder the application makes at start-up, with the same
    // lookup of the owners' types; its handler is never called here.
    auto bindings = bc::bindings::build_typed_bindings([](bc::platform::shell::Invoke) { return false; },
                                                       &bc::dispatch::describe_owned_type);
    if (!bindings) {
        std::fprintf(stderr, "brindlecourt-bindgen: %s\n", bindings.error().to_string().c_str());
        return 2;
    }
    if (samples) {
        // The module is named without its ".d.ts".
        std::string declarations = std::filesystem::absolute(argv[3]).string();
        if (declarations.ends_with(".d.ts")) declarations.resize(declarations.size() - 5);
        if (auto written = bc::write_file_atomic(file, bc::bindgen::write_samples(bindings->types(), declarations));
            !written) {
            std::fprintf(stderr, "brindlecourt-bindgen: failed to write %s: %s\n", file.c_str(),
                         written.error().to_string().c_str());
            return 2;
        }
        return 0;
    }
    auto text = bc::bindings::declarations::write_declarations(*bindings);
    if (!text) {
        std::fprintf(stderr, "brindlecourt-bindgen: %s\n", text.error().to_string().c_str());
        return 2;
    }
    *text += messenger_event_names();
    if (check) {
        if (auto stale = bc::bindings::declarations::stale_declarations(*text, file)) {
            std::fprintf(stderr, "%s\n", stale->c_str());
            return 1;
        }
        return 0;
    }
    if (auto written = bc::write_file_atomic(file, *text); !written) {
        std::fprintf(stderr, "brindlecourt-bindgen: failed to write %s: %s\n", file.c_str(),
                     written.error().to_string().c_str());
        return 2;
    }
    return 0;
}
