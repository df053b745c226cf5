#pragma once

// For tests: a fresh folder under the temporary folder (canonical), removed
// with all it holds when the test ends, and helpers to fill it. Tests only.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace bc::platform::os::fs::testing {

class FsTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "bc-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = std::filesystem::canonical(pattern);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    void write(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative, std::ios::binary) << text;
    }
    std::string at(const std::string& relative) const { return (m_root / relative).string(); }

    std::filesystem::path m_root;
};

}  // namespace bc::platform::os::fs::testing
