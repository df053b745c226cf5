#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // HOME and XDG_CONFIG_HOME name one temporary folder for the whole
    // program; child processes inherit it. A test that needs other folders
    // sets its own. A test program run by another one (a child that re-runs
    // its own program, often ended by _exit) makes its folder inside its
    // parent's, which goes when the parent ends.
    const char* parent = std::getenv("BC_TEST_PROGRAM_HOME");
    std::error_code no_parent;
    const bool nested = parent && std::filesystem::is_directory(parent, no_parent);
    const auto under = nested ? std::filesystem::path(parent) : std::filesystem::temp_directory_path();
    std::string folder = (under / "bc-test-home-XXXXXX").string();
    const bool made = ::mkdtemp(folder.data()) != nullptr;
    if (made) {
        if (!nested) ::setenv("BC_TEST_PROGRAM_HOME", folder.c_str(), 1);
        ::setenv("HOME", folder.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (std::filesystem::path(folder) / ".config").c_str(), 1);
    } else {
        // Without a folder of its own the program must not fall back to the
        // real home folder.
        ::setenv("HOME", "/nonexistent", 1);
        ::setenv("XDG_CONFIG_HOME", "/nonexistent/.config", 1);
    }
    // No test opens the application window on the developer's display; the
    // window's own tests start one under their own Xvfb. Inherited by the
    // applications tests start.
    ::setenv("BRINDLECOURT_NO_WINDOW", "1", 0);
    ::testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    if (made) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return code;
}
