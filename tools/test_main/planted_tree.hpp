#pragma once

// The fixture of the tools' own tests: a temporary folder of the test's own,
// removed after it, in which the test plants the tree its tool reads.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bc::tools {

class PlantedTree : public ::testing::Test {
protected:
    // A fixture that plants files in its own SetUp calls this first.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "bc-planted-tree-XXXXXX").native();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
    }

    // Writes `text` to `file` under the folder; never anywhere else, so
    // nothing is written when the folder could not be made.
    void write(const std::string& file, const std::string& text) {
        ASSERT_FALSE(m_root.empty());
        std::filesystem::create_directories((m_root / file).parent_path());
        std::ofstream(m_root / file, std::ios::binary) << text;
    }

    std::filesystem::path m_root;
};

}  // namespace bc::tools
