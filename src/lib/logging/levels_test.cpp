/*
 * Checks the level resolution through the overloads that take a lookup and an error sink, so
 * neither the real environment nor standard error is involved. levels_resolve runs one set of
 * arguments and variables and records the levels, the reported lines and the variables asked for.
 * The first test walks the order of sources as a table of cases; the second does the same for a
 * single variable.
 */
#include "lib/logging/levels.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bc::logging {
namespace {

using log::Level;
using LevelsVars = std::map<std::string, std::string>;

// Holds the side effects next to the result, so a case can also show that a source was not
// consulted or that nothing was reported.
struct LevelsOutcome {
    LevelPair levels;
    std::vector<std::string> stderr_lines;
    std::vector<std::string> variables_read;
};

LevelsOutcome levels_resolve(const std::vector<std::string>& args, const LevelsVars& vars) {
    LevelsOutcome out{};
    // Notes the name before searching, so a variable that is not set still counts as read.
    const auto lookup = [&](const char* name) -> const char* {
        out.variables_read.emplace_back(name);
        const auto it = vars.find(name);
        // The pointer refers into the caller's map, which outlives the call to configured_levels.
        // Null stands for unset, which differs from a variable set to an empty string.
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    const auto sink = [&](std::string_view line) { out.stderr_lines.emplace_back(line); };
    out.levels = configured_levels(args, lookup, sink);
    return out;
}

// Spells the message out separately from the code under test, so a change to its wording makes the
// cases fail.
std::string levels_invalid_line(const std::string& source, const std::string& value) {
    return "[logging] invalid " + source + "=" + value + "; using the next log level source";
}

TEST(LoggingConfiguredLevels, SourcesInOrder) {
    const std::string app_var = "BRINDLECOURT_LOG_LEVEL";
    const std::string cef_var = "BRINDLECOURT_CEF_LOG_LEVEL";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        LevelsVars vars;
        LevelPair expected;
        std::vector<std::string> lines;
        // False in the cases where a valid flag decides, since configured_levels then returns
        // before any lookup.
        bool env_read;
    };
    // One row traced: "--app-log-level=verbose" with the application variable at "trace" reports
    // the flag, then reads both variables, giving Trace for the application and the default Warn
    // for the engine. In the rows with broken text, \xff and \xfe can never occur in UTF-8, and
    // \xc3 at the end of a string begins a sequence that is not completed.
    const std::vector<Case> cases = {
        {"nothing set", {}, {}, {Level::Info, Level::Warn}, {}, true},
        {"flag sets both and the environment is not read",
         {"--app-log-level=DEBUG"},
         {{app_var, "error"}, {cef_var, "trace"}},
         {Level::Debug, Level::Debug},
         {},
         false},
        {"flag after other arguments",
         {"--foo", "x", "--app-log-level=Info"},
         {},
         {Level::Info, Level::Info},
         {},
         false},
        {"invalid flag value, environment decides",
         {"--app-log-level=verbose"},
         {{app_var, "trace"}},
         {Level::Trace, Level::Warn},
         {levels_invalid_line("--app-log-level", "verbose")},
         true},
        {"invalid flag value, both variables",
         {"--app-log-level=verbose"},
         {{app_var, "trace"}, {cef_var, "error"}},
         {Level::Trace, Level::Error},
         {levels_invalid_line("--app-log-level", "verbose")},
         true},
        {"empty flag value",
         {"--app-log-level="},
         {{app_var, "debug"}},
         {Level::Debug, Level::Warn},
         {levels_invalid_line("--app-log-level", "")},
         true},
        {"flag without equals sign is not recognised",
         {"--app-log-level", "debug"},
         {{app_var, "error"}},
         {Level::Error, Level::Warn},
         {},
         true},
        {"only the first flag counts",
         {"--app-log-level=loud", "--app-log-level=trace"},
         {},
         {Level::Info, Level::Warn},
         {levels_invalid_line("--app-log-level", "loud")},
         true},
        {"a flag that is not UTF-8 is skipped",
         {"--app-log-level=\xff", "--app-log-level=error"},
         {},
         {Level::Error, Level::Error},
         {},
         false},
        {"engine variable warning is not a level",
         {},
         {{cef_var, "warning"}},
         {Level::Info, Level::Warn},
         {levels_invalid_line(cef_var, "warning")},
         true},
        {"upper and mixed case are valid",
         {},
         {{app_var, "WARN"}, {cef_var, "Off"}},
         {Level::Warn, Level::Off},
         {},
         true},
        {"empty variable is an invalid value",
         {},
         {{app_var, ""}},
         {Level::Info, Level::Warn},
         {levels_invalid_line(app_var, "")},
         true},
        {"variable that is not UTF-8 falls back silently",
         {},
         {{app_var, "tr\xc3"}, {cef_var, "\xfe"}},
         {Level::Info, Level::Warn},
         {},
         true},
        {"both variables invalid, one line each in order",
         {},
         {{app_var, "all"}, {cef_var, "none"}},
         {Level::Info, Level::Warn},
         {levels_invalid_line(app_var, "all"), levels_invalid_line(cef_var, "none")},
         true},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure message, as the expectations are shared by all rows.
        SCOPED_TRACE(c.name);
        const auto out = levels_resolve(c.args, c.vars);
        EXPECT_EQ(out.levels, c.expected);
        // Compares the whole list, so an extra line, a missing one or a changed order fails the
        // case.
        EXPECT_EQ(out.stderr_lines, c.lines);
        if (c.env_read) {
            // Exact equality means each variable is asked for once, the application's first.
            // Reordering the initialisers in configured_levels would break this.
            EXPECT_EQ(out.variables_read, (std::vector<std::string>{app_var, cef_var}));
        } else {
            EXPECT_TRUE(out.variables_read.empty());
        }
    }
}

// Covers level_from_env alone, with a fallback chosen per row to show that the caller's value is
// returned and not a fixed default.
TEST(LoggingLevelFromEnv, ValueOrFallback) {
    struct Case {
        std::string name;
        // A plain pointer, so that null can express an unset variable.
        const char* value;
        Level fallback;
        Level expected;
        std::vector<std::string> lines;
    };
    // In the last row the leading space makes " info" an invalid level. The space is kept in the
    // reported line, and the result is the fallback Error even though the trimmed word would be
    // valid.
    const std::vector<Case> cases = {
        {"unset", nullptr, Level::Warn, Level::Warn, {}},
        {"valid", "trace", Level::Warn, Level::Trace, {}},
        {"off is a level", "OFF", Level::Info, Level::Off, {}},
        {"surrounding space is not trimmed",
         " info",
         Level::Error,
         Level::Error,
         {"[logging] invalid SOME_VAR= info; using the next log level source"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        // The lookup ignores the name it is given; the name matters only in the expected error
        // line.
        const Level level = level_from_env(
            "SOME_VAR", c.fallback, [&](const char*) { return c.value; },
            [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(level, c.expected);
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace bc::logging
