// The generator refuses bad permission data with the file, the line and the
// reason, and writes nothing; it is run here as the build runs it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the permission generator as a child process on small data files and compares its exit
// status, printed text and output file with what is expected. The fixture gives a test its
// temporary folder, write() puts data files there, and run_generator() passes the output path and
// the inputs to the generator and brings the result back in a GeneratorRun. Refused data must give
// status 1 and one exact message; accepted data must give status 0 and a file whose text is then
// searched. A status of -1 means that no exit code was obtained.
struct GeneratorRun {
    int status = -1;
    std::string output;
};

// The output path is the first argument and the inputs follow in the order of the vector. The call
// returns only after the generator has ended, so the caller can look at the output file at once.
GeneratorRun run_generator(const fs::path& out, const std::vector<fs::path>& inputs) {
    // The single quotes keep the shell from splitting or expanding a path, for example one with a
    // space in the temporary folder's name.
    std::string command = std::string("'") + BC_PERMGEN + "' '" + out.string() + "'";
    for (const auto& input : inputs) {
        command += " '" + input.string() + "'";
    }
    // popen() captures standard output only; this sends standard error into the same pipe, so a
    // message is caught whichever stream it is written to.
    command += " 2>&1";
    GeneratorRun run;
    FILE* pipe = popen(command.c_str(), "r");
    // The status is still -1 here, which no test expects, so a generator that could not be started
    // is not taken for one that refused its data.
    if (pipe == nullptr) {
        return run;
    }
    char buffer[512];
    // A line of more than 511 characters arrives in pieces; appending them unchanged restores it,
    // newline included. The pipe is read to its end before pclose(), which waits for the child.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        run.output += buffer;
    }
    const int status = pclose(pipe);
    // The exit code has a meaning only after a normal exit. A generator killed by a signal gives
    // -1, so a crash does not count as a refusal with status 1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class PermissionGenerator : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        m_dir = fs::temp_directory_path() / ("bc_permgen_test_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path write(const std::string& name, const std::string& text) const {
        const fs::path path = m_dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the generator reads the file. Truncation matters because the refusal cases write
        // the same name again and again.
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }

    fs::path m_dir;
};

constexpr const char* sets = "set primary-windows main search\nset url-bar-fetch browser-url\n";

TEST_F(PermissionGenerator, RefusesBadDataWithItsPlaceAndReason) {
    struct Case {
        std::string name;
        std::string text;  // after the two sets
        int line;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"duplicate key", "row plugin:os|arch primary-windows\nrow plugin:os|arch primary-windows\n", 4,
         "duplicate key `plugin:os|arch` (first at {file}:3)"},
        {"out of byte order", "row plugin:os|version primary-windows\nrow plugin:os|arch primary-windows\n", 4,
         "key `plugin:os|arch` out of byte order (after `plugin:os|version`)"},
        {"no prefix", "row os|arch primary-windows\n", 3, "key `os|arch` is not of the form plugin:<name>|<command>"},
        {"no command", "row plugin:os primary-windows\n", 3,
         "key `plugin:os` is not of the form plugin:<name>|<command>"},
        {"two bars", "row plugin:os|a|b primary-windows\n", 3,
         "key `plugin:os|a|b` is not of the form plugin:<name>|<command>"},
        {"wildcard key", "row plugin:os|* primary-windows\n", 3,
         "key `plugin:os|*` is not of the form plugin:<name>|<command>"},
        {"unknown window set", "row plugin:os|arch secondary-windows\n", 3, "unknown window set `secondary-windows`"},
        {"duplicate window set", "set primary-windows files\n", 3, "duplicate window set `primary-windows`"},
        {"grants out of set order", "row plugin:os|arch url-bar-fetch primary-windows\n", 3,
         "grants of key `plugin:os|arch` out of window-set order"},
        {"scope used twice",
         "row plugin:http|fetch primary-windows@1\nrow plugin:http|fetch_send primary-windows@1\nscope 1\n  url https://*\n",
         4, "scope id 1 used twice (also by key `plugin:http|fetch`)"},
        {"scope never used",
         "row plugin:http|fetch primary-windows@1\nscope 1\n  url https://*\nscope 2\n  url https://*\n", 6,
         "scope id 2 is never used"},
        {"scope not defined", "row plugin:http|fetch primary-windows@3\n", 3,
         "scope id 3 used by key `plugin:http|fetch` is not defined"},
        {"scope defined twice", "scope 1\n  url https://*\nscope 1\n", 5, "scope id 1 defined twice"},
        {"http pattern of another form", "row plugin:http|fetch primary-windows@1\nscope 1\n  url https://:host/*\n", 4,
         "invalid url pattern https://:host/*: named groups are not supported"},
        {"url without a scheme", "scope 1\n  url *.example.com\n", 4,
         "url pattern `*.example.com` does not begin with a scheme"},
        {"scope value key", "scope 1\n  file /tmp\n", 4, "scope value key `file` is neither path nor url"},
        {"label rule", "set extra bad.label\n", 3,
         "label `bad.label` breaks the label rule: invalid label `bad.label`: only ASCII letters, digits, '-', '/', "
         "':' and '_' are allowed"},
        {"glob in a label", "set extra ma*in\n", 3, "label `ma*in` holds a glob character"},
        {"labels out of order", "set extra search main\n", 3, "labels of window set `extra` out of order at `main`"},
        {"webview labels", "row plugin:os|arch primary-windows+webview=main\n", 3,
         "a grant of key `plugin:os|arch` names webview labels; none is meant"},
        {"remote origin", "row plugin:os|arch primary-windows+remote=https://example.com/*\n", 3,
         "a grant of key `plugin:os|arch` has a remote origin; none is meant"},
        {"duplicate global scope", "row plugin:fs|read primary-windows\nglobal fs\n  path **\nglobal fs\n", 6,
         "duplicate plugin name `fs` in the global scopes"},
        {"global scope without rows", "global fs\n  path **\n", 3, "global scope of plugin `fs`, which has no rows"},
        {"unresolved reference", "manifest os\n  commands arch\n  default allow-arch allow-hostname\n", 5,
         "manifest reference `allow-hostname` in `os` does not resolve"},
        {"reference into another manifest",
         "manifest core\n  default core:path:default\nmanifest core:path\n  commands join\n", 4,
         "manifest reference `core:path:default` in `core` does not resolve"},
        {"duplicate manifest", "manifest os\nmanifest os\n", 4, "duplicate manifest `os`"},
        {"manifests out of order", "manifest os\nmanifest fs\n", 4, "manifest `fs` out of byte order (after `os`)"},
        {"implied identifier stored again", "manifest os\n  commands arch\n  permission allow-arch allow=arch\n", 3,
         "identifier `allow-arch` defined twice in manifest `os`"},
        {"commands out of order", "manifest os\n  commands version arch\n", 4,
         "commands of manifest `os` out of byte order at `arch`"},
        {"unknown name", "row plugin:app|{shell-version} primary-windows\n", 3, "unknown name `{shell-version}`"},
        {"indented line outside a block", "  url https://*\n", 3,
         "indented line outside a scope, global or manifest block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = write("bad.perm", sets + c.text);
        const fs::path out = m_dir / "out.cpp";
        const GeneratorRun run = run_generator(out, {input});
        std::string message = c.message;
        // The input's path is known only at run time, so a message that repeats it carries a
        // placeholder; 6 is the length of "{file}".
        if (const auto at = message.find("{file}"); at != std::string::npos) {
            message.replace(at, 6, input.string());
        }
        EXPECT_EQ(run.status, 1);
        // The whole output is compared, so a second message or a stray warning fails the case as
        // well.
        EXPECT_EQ(run.output,
                  "permission data: " + input.string() + ":" + std::to_string(c.line) + ": " + message + "\n");
        // The cases share one output path in a folder that starts without it, so a file left by
        // one case would also fail those after it.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(PermissionGenerator, APluginKeepsItsRowsInOneFile) {
    const fs::path first = write("first.perm", std::string(sets) + "row plugin:os|arch primary-windows\n");
    const fs::path second = write("second.perm", "row plugin:os|version primary-windows\n");
    const GeneratorRun run = run_generator(m_dir / "out.cpp", {first, second});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "permission data: " + second.string() + ":1: plugin `os` has rows in two files (also " +
                              first.string() + ")\n");
}

// Covers what must be accepted: a name filled in from its definition, the same window set granted
// twice in one row, and scope ids that are first used in the order 2, 1.
TEST_F(PermissionGenerator, GoodDataBecomesTables) {
    const fs::path input = write("good.perm", std::string(sets) +
                                                  "name v shell_version\n"
                                                  "row plugin:app|{v} primary-windows primary-windows\n"
                                                  "row plugin:http|fetch primary-windows@2 url-bar-fetch@1\n"
                                                  "scope 1\n  url https://*\nscope 2\n  url http://127.0.0.1:*/*\n"
                                                  "manifest core:app\n  commands {v}\n  default allow-{v}\n");
    const fs::path out = m_dir / "out.cpp";
    const GeneratorRun run = run_generator(out, {input});
    EXPECT_EQ(run.status, 0) << run.output;
    std::ifstream in(out);
    // The extra parentheses around the first iterator make this a variable; without them it would
    // be parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The row was written with {v}, so finding the full key shows that the name was replaced.
    EXPECT_NE(text.find(R"({"plugin:app|shell_version", grants_0})"), std::string::npos);
    // The name holds an underscore but the identifier a hyphen: allow-{v} becomes
    // allow-shell-version.
    EXPECT_NE(text.find(R"("allow-shell-version")"), std::string::npos);
}

}  // namespace
