#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    // An argument beginning "--type=" selects the browser engine's child role;
    // the engine is not part of this build, so such a process has nothing to run.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--type=")) {
            return 0;
        }
    }
    std::puts("brindlecourt: native core started; the application shell is not part of this build yet");
    return 0;
}
