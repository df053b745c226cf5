/*
 * Plants small source trees, runs `check` on them and compares the findings or the rendered text
 * in full. The fixture's tree holds one forbidden include and one cycle. Most tests first
 * overwrite the files behind these and then add their own case, since anything left over would
 * show up in the exact comparison.
 */
#include "tools/layers/layers.hpp"

#include <gtest/gtest.h>

#include "tools/test_main/planted_tree.hpp"

namespace bc::layers {
namespace {

// A small tree: bc_util below bc_b and bc_c (in src/plugins), which depend on
// each other (the cycle); bc_a uses bc_util and includes a header of bc_b (the
// violation). The
// other includes are allowed: transitive DEPS, TEST_DEPS in test code, the
// file's own folder, an executable's links, a benchmark named by a variable,
// and includes that resolve to no file of the tree.
class LayersTest : public tools::PlantedTree {
protected:
    void SetUp() override {
        PlantedTree::SetUp();
        // A fatal failure in the base class only returns from its own `SetUp`, so it has to be
        // checked before files are written.
        if (HasFatalFailure()) return;
        write("src/CMakeLists.txt", "add_subdirectory(util)\nadd_subdirectory(a)\n");
        write("src/util/CMakeLists.txt", "bc_module(NAME util DEPS fmt::fmt)\n");
        write("src/util/result.hpp", "#pragma once\n");
        // Covers three things in `parse_cmake`: a call inside a comment, a comment between
        // arguments, and a quoted argument that must lose its quotes.
        write("src/a/CMakeLists.txt",
              "# bc_module(NAME commented_out)\n"
              "bc_module(NAME a\n  DEPS bc_util  # the only one\n  TEST_DEPS \"bc_c\")\n");
        write("src/a/a.hpp", "#pragma once\n#include \"util/result.hpp\"\n");
        write("src/a/local.hpp", "#pragma once\n");
        // The second line is the forbidden include. `local.hpp` is found beside the file, and
        // `<vector>` is not a quoted include.
        write("src/a/a.cpp",
              "#include \"a/a.hpp\"\n#include \"plugins/b/b.hpp\"\n#include \"local.hpp\"\n#include <vector>\n");
        // The blanks before and after the `#` must not hide the include, which is allowed here
        // through TEST_DEPS.
        write("src/a/a_test.cpp", "#include \"a/a.hpp\"\n  #  include \"plugins/c/c.hpp\"\n");
        write("src/a/testing_helper.hpp", "#include \"plugins/c/c.hpp\"\n");
        write("src/plugins/b/CMakeLists.txt", "bc_module(NAME b DEPS bc_c)\n");
        write("src/plugins/b/b.hpp", "#include \"plugins/c/c.hpp\"\n#include \"util/result.hpp\"\n");
        write("src/plugins/c/CMakeLists.txt", "bc_module(NAME c DEPS bc_b bc_util)\n");
        write("src/plugins/c/c.hpp", "#include \"generated/version.hpp\"\n");
        write("src/main/CMakeLists.txt", "add_executable(app main.cpp)\ntarget_link_libraries(app PRIVATE bc_a)\n");
        write("src/main/main.cpp", "#include \"a/a.hpp\"\n#include \"util/result.hpp\"\n");
        // `x.cpp` is matched to `bench_x`. It gets bc_util from the links written with the
        // variable and bc_c from the last line, which names the target in full.
        write("bench/CMakeLists.txt",
              "foreach(src IN LISTS sources)\n"
              "  get_filename_component(name ${src} NAME_WE)\n"
              "  add_executable(bench_${name} ${src})\n"
              "  target_link_libraries(bench_${name} PRIVATE bc_util)\n"
              "endforeach()\n"
              "target_link_libraries(bench_x PRIVATE bc_c)\n");
        write("bench/x.cpp", "#include \"util/result.hpp\"\n#include \"plugins/c/c.hpp\"\n");
    }
};

TEST_F(LayersTest, ReportsTheIncludeOutsideTheDependenciesAndTheCycle) {
    const Result<Report> report = check(m_root, {"src", "bench"});
    ASSERT_TRUE(report) << report.error().to_string();
    // Three findings: the include, the cycle of libraries and the same cycle seen between folders.
    // No file of bc_c includes a header of bc_b, so that edge has no place after it. The ten files
    // are the sources and headers; CMake files are not counted.
    EXPECT_EQ(render(*report),
              "src/a/a.cpp:2: #include \"plugins/b/b.hpp\" is in bc_b, which bc_a does not depend on\n"
              "cycle in the declared DEPS: bc_b -> bc_c -> bc_b\n"
              "cycle between folders: src/plugins/b -> src/plugins/c -> src/plugins/b (bc_b -> bc_c at "
              "src/plugins/b/b.hpp:1, bc_c -> bc_b)\n"
              "layers: 3 findings in 10 files of 4 libraries\n");
}

TEST_F(LayersTest, ATreeWithinItsDependenciesPasses) {
    // Replaces the file with the forbidden include, and the next line drops the dependency that
    // closed the cycle. Both files existed before, so the counts stay at 10 and 4.
    write("src/a/a.cpp", "#include \"a/a.hpp\"\n");
    write("src/plugins/c/CMakeLists.txt", "bc_module(NAME c DEPS bc_util)\n");
    const Result<Report> report = check(m_root, {"src", "bench"});
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(render(*report),
              "layers: 10 files in 4 libraries include only what their declared dependencies give; the "
              "dependencies form no cycle\n");
}

TEST_F(LayersTest, TestCodeOutsideItsTestDependenciesIsReported) {
    write("src/a/a.cpp", "#include \"a/a.hpp\"\n");
    write("src/plugins/c/CMakeLists.txt", "bc_module(NAME c DEPS bc_util)\n");
    write("src/plugins/c/c_test.cpp", "#include \"a/a.hpp\"\n");
    // No folder above `src/stray` declares a library, so both of its files are reported. The
    // include in `stray.cpp` is not looked at, because a file without a scope is given up at once.
    write("src/stray/stray.cpp", "#include \"util/result.hpp\"\n");
    write("src/util/util.cpp", "#include \"stray/stray.hpp\"\n");
    write("src/stray/stray.hpp", "#pragma once\n");
    const Result<Report> report = check(m_root, {"src", "bench"});
    ASSERT_TRUE(report) << report.error().to_string();
    // Sorted by path. The first finding names `bc_c_tests`, as the file name marks it as test
    // code, and bc_a is in neither the DEPS nor the TEST_DEPS of bc_c.
    EXPECT_EQ(report->findings,
              (std::vector<std::string>{
                  "src/plugins/c/c_test.cpp:1: #include \"a/a.hpp\" is in bc_a, which bc_c_tests does not "
                  "depend on",
                  "src/stray/stray.cpp: no library or executable builds this file",
                  "src/stray/stray.hpp: no library or executable builds this file",
                  "src/util/util.cpp:1: #include \"stray/stray.hpp\" is in no library",
              }));
}

TEST_F(LayersTest, LibrariesThatMakeTwoFoldersUseEachOtherAreACycle) {
    write("src/a/a.cpp", "#include \"a/a.hpp\"\n");
    // `bc_a_api` lies below `src/a` and counts as that folder. The libraries run from bc_a through
    // bc_b and bc_c to bc_a_api without a cycle; only the folders close one, so a single finding
    // is expected.
    write("src/a/api/CMakeLists.txt", "bc_module(NAME a_api DEPS bc_util)\n");
    write("src/plugins/c/CMakeLists.txt", "bc_module(NAME c DEPS bc_a_api)\n");
    write("src/a/CMakeLists.txt", "bc_module(NAME a DEPS bc_util bc_b)\n");
    const Result<Report> report = check(m_root, {"src"});
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->findings, (std::vector<std::string>{
                                    "cycle between folders: src/a -> src/plugins/b -> src/plugins/c -> src/a (bc_a -> "
                                    "bc_b, bc_b -> bc_c at src/plugins/b/b.hpp:1, bc_c -> bc_a_api)",
                                }));
}

// Plugin folders and platform components are compared one level deeper than
// top folders: a plugin split into libraries must still not be used by a
// plugin it uses, while the split itself and one-way use pass.
TEST_F(LayersTest, PluginAndPlatformComponentsMustNotUseEachOther) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> findings;
    };
    // Adds `bc_b_paths` inside the folder of bc_b. The fixture's declaration of bc_b, which
    // depends on bc_c, stays in force unless a case overwrites it.
    const std::vector<std::pair<std::string, std::string>> split_plugin = {
        {"src/a/a.cpp", "#include \"a/a.hpp\"\n"},
        {"src/plugins/b/paths/CMakeLists.txt", "bc_module(NAME b_paths DEPS bc_util)\n"},
        {"src/plugins/b/paths/paths.hpp", "#pragma once\n"},
        {"src/plugins/c/c.cpp", "#include \"util/result.hpp\"\n#include \"plugins/b/paths/paths.hpp\"\n"},
    };
    // Takes the shared list by value, so adding files for one case leaves it unchanged for the
    // next. Files are written in order, and the added ones come last.
    auto with = [](std::vector<std::pair<std::string, std::string>> files,
                   std::vector<std::pair<std::string, std::string>> more) {
        files.insert(files.end(), more.begin(), more.end());
        return files;
    };
    // In the first case bc_c uses a part of the folder that uses it. In the second, bc_b and bc_c
    // both use `bc_b_paths`, but the edge from bc_b stays within its own folder and does not
    // count. The third repeats the first under `platform/`, with no includes to quote.
    const std::vector<Case> cases = {
        {"a plugin using a library of a plugin that uses it",
         with(split_plugin, {{"src/plugins/c/CMakeLists.txt", "bc_module(NAME c DEPS bc_util bc_b_paths)\n"}}),
         {"cycle between folders: src/plugins/b -> src/plugins/c -> src/plugins/b (bc_b -> bc_c at "
          "src/plugins/b/b.hpp:1, bc_c -> bc_b_paths at src/plugins/c/c.cpp:2)"}},
        {"the same split used one way",
         with(split_plugin, {{"src/plugins/b/CMakeLists.txt", "bc_module(NAME b DEPS bc_util bc_b_paths)\n"},
                             {"src/plugins/b/b.hpp", "#include \"plugins/b/paths/paths.hpp\"\n"},
                             {"src/plugins/c/CMakeLists.txt", "bc_module(NAME c DEPS bc_util bc_b_paths)\n"}}),
         {}},
        {"two platform components using each other through a sub-library",
         {{"src/a/a.cpp", "#include \"a/a.hpp\"\n"},
          {"src/plugins/c/CMakeLists.txt", "bc_module(NAME c DEPS bc_util)\n"},
          {"platform/cef/chromium/CMakeLists.txt",
           "bc_module(NAME platform_cef_chromium DEPS bc_platform_cef_model)\n"},
          {"platform/cef/chromium/pipe/CMakeLists.txt", "bc_module(NAME platform_cef_chromium_pipe DEPS bc_util)\n"},
          {"platform/cef/model/CMakeLists.txt",
           "bc_module(NAME platform_cef_model DEPS bc_platform_cef_chromium_pipe)\n"}},
         {"cycle between folders: platform/cef/chromium -> platform/cef/model -> platform/cef/chromium "
          "(bc_platform_cef_chromium -> bc_platform_cef_model, bc_platform_cef_model -> "
          "bc_platform_cef_chromium_pipe)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One test runs all the cases, so the fixture's steps are called by hand. `SetUp` writes
        // the base tree again, which restores the files that the case before has overwritten.
        TearDown();
        SetUp();
        // `check` fails on a folder it cannot list, and the first two cases write nothing under
        // `platform`.
        write("platform/CMakeLists.txt", "");
        for (const auto& [file, text] : c.files) write(file, text);
        const Result<Report> report = check(m_root, {"src", "platform"});
        ASSERT_TRUE(report) << report.error().to_string();
        EXPECT_EQ(report->findings, c.findings);
    }
}

TEST_F(LayersTest, AnUnclosedDeclarationFails) {
    // The missing parenthesis lets the call run to the end of the text. This comes back as an
    // error and not as a finding, since no graph can be built without the declaration.
    write("src/plugins/b/CMakeLists.txt", "bc_module(NAME b DEPS bc_c\n");
    const Result<Report> report = check(m_root, {"src"});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), "src/plugins/b/CMakeLists.txt: bc_module( is not closed");
}

}  // namespace
}  // namespace bc::layers
