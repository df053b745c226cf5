/*
 * Tests the scanner on small source texts, the parser of the accepted list on its own, and the
 * whole check on files planted in a folder. The scan cases use a limit of 5 lines to stay
 * readable, whereas the planted files are written against the real limit of 80. Expected line
 * numbers and lengths follow from the number of lines body is asked for, so a change to a planted
 * text moves them.
 */
#include "tools/long_functions/long_functions.hpp"

#include <gtest/gtest.h>

#include "tools/test_main/planted_tree.hpp"

namespace bc::long_functions {

// googletest finds this by argument-dependent lookup, so it has to be in the namespace of Function
// and not in the unnamed one below.
void PrintTo(const Function& f, std::ostream* os) { *os << f.name << " at " << f.line << ", " << f.lines << " lines"; }

namespace {

// `n` lines of statements, each with a brace in a comment, a string and a
// character, which must not count.
std::string body(int n) {
    std::string out;
    // One newline for each round, so a signature line, body(n) and a closing line make n + 2
    // lines: body(3) just reaches a limit of 5 and body(2) stays below it.
    for (int k = 0; k < n; ++k) out += "    f(\"}\", '{'); // }\n";
    return out;
}

struct Case {
    const char* what;
    std::string source;
    std::vector<Function> found;  // with a limit of 5 lines
};

TEST(LongFunctionsScan, FindsEachKindOfFunctionAndNoBlockThatIsNotOne) {
    const std::vector<Case> cases = {
        {"a free function, counted from its signature to its closing brace",
         "int f(int a)\n{\n" + body(3) + "}\nint g() {\n" + body(2) + "}\n",
         {{"f", 1, 6}}},
        {"members in classes and namespaces, inline and out of line, take their class",
         "namespace a::b {\nclass Store final : public Base<int> {\npublic:\n    void put() const {\n" + body(3) +
             "    }\n};\n}\nvoid Store::get() noexcept {\n" + body(3) + "}\n",
         {{"Store::put", 4, 5}, {"Store::get", 11, 5}}},
        {"a constructor's member initialisers are not its body",
         "Store::Store(int a)\n    : m_a{a},\n      m_b(b) {\n" + body(3) + "}\n",
         {{"Store::Store", 1, 7}}},
        {"tables, enums and a default argument's braces are no functions",
         "const Row kRows[] = {\n" + body(9) + "};\nenum class E {\n" + body(9) + "};\nstd::vector<int> v{\n" +
             body(9) + "};\nvoid h(Options o = {}) {}\n",
         {}},
        {"a lambda given to a variable is a function of that name",
         "const auto kHandler = [](int a) {\n" + body(4) + "};\n",
         {{"kHandler", 1, 6}}},
        {"lambdas and local classes inside a function are part of it",
         "template <typename T>\nauto run(T t) -> std::vector<T> {\n    auto l = [] {\n" + body(2) +
             "    };\n    struct Local { int x; };\n}\n",
         {{"run", 1, 8}}},
        {"operators keep their symbol",
         "bool operator==(const A&, const A&) {\n" + body(4) + "}\nvoid X::operator()() {\n" + body(4) +
             "}\nX& X::operator=(X&& o) noexcept {\n    if (f(o)) {}\n" + body(3) + "}\n",
         {{"operator==", 1, 6}, {"X::operator()", 7, 6}, {"X::operator=", 13, 6}}},
        {"a requires clause's parenthesis is not the parameter list",
         "template <class T>\nrequires A<T> &&(!B<T>)Json write(T&& v) {\n" + body(3) + "}\n",
         {{"write", 1, 6}}},
        {"comments, raw strings, digit separators and preprocessor lines hide no brace",
         "/* { */ const char* k = R\"x({ \"} )x\";\n#define OPEN {\nint n = 1'000;\nvoid f() {\n" + body(3) + "}\n",
         {{"f", 4, 5}}},
    };
    for (const Case& c : cases) {
        const Result<std::vector<Function>> found = scan(c.source, 5);
        // Has to stop the test on failure, since the next line dereferences the result.
        ASSERT_TRUE(found) << c.what << ": " << found.error().to_string();
        EXPECT_EQ(*found, c.found) << c.what;
    }
}

TEST(LongFunctionsScan, UnmatchedBracesFailWithTheirLine) {
    // Two braces open and one closes, so the outer one stays open and its line is reported, not
    // that of the inner one.
    EXPECT_EQ(scan("void f() {\n  if (x) {\n}\n").error().to_string(), "line 1: this { is never closed");
    EXPECT_EQ(scan("int a;\n}\n").error().to_string(), "line 2: this } closes nothing");
    // 800 opening braces exceed the depth bound of 512, so this fails before the end of the text
    // is reached.
    EXPECT_FALSE(scan(std::string(kLimit * 10, '{')));
}

TEST(LongFunctionsAccepted, AnEntryNeedsItsReason) {
    const Result<std::vector<Accepted>> list = parse_accepted("# heading\n\nsrc/a.cpp  rows   # a table of rows\n");
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].file, "src/a.cpp");
    EXPECT_EQ((*list)[0].name, "rows");
    EXPECT_EQ((*list)[0].why, "a table of rows");
    EXPECT_EQ((*list)[0].line, 3u);
    EXPECT_EQ(parse_accepted("src/a.cpp rows\n").error().to_string(),
              "line 1: want \"<file> <function>  # why\", got \"src/a.cpp rows\"");
    // A reason without a function name is refused as well.
    EXPECT_FALSE(parse_accepted("src/a.cpp # why\n"));
}

// Planted files in a folder of its own: a long function, an accepted table,
// a stale entry, test code and an unreadable file.
class LongFunctionsCheck : public tools::PlantedTree {
protected:
    void SetUp() override {
        PlantedTree::SetUp();
        // A failed assertion in the base class only returns from its own SetUp, so without this
        // test the planting would go on.
        if (HasFatalFailure()) return;
        write("src/a/a.cpp", "void short_one() {}\nvoid long_one() {\n" + body(90) + "}\n");
        // Two lines above the rows and two below make 104, over the limit, but the list names this
        // function.
        write("src/a/rows.cpp", "std::vector<Row> rows() {\n    return {\n" + body(100) + "    };\n}\n");
        // This file and the next two hold long functions that must not show up: the first by its
        // file name, the second by its folder, the third by its extension.
        write("src/a/a_test.cpp", "TEST(A, B) {\n" + body(100) + "}\n");
        write("src/a/testing/helper.hpp", "void helper() {\n" + body(100) + "}\n");
        write("platform/b/b.hpp", "struct B {\n    void inline_one() {\n" + body(85) + "    }\n};\n");
        write("platform/b/notes.txt", "void not_code() {\n" + body(100) + "}\n");
        write("allowed.txt", "# accepted\nsrc/a/rows.cpp rows  # one row a line\nsrc/a/gone.cpp old  # was a table\n");
    }
};

TEST_F(LongFunctionsCheck, NamesWhatIsTooLongAndWhatTheListNoLongerExcuses) {
    const Result<Report> report = check(m_root, {"src", "platform"}, m_root / "allowed.txt");
    ASSERT_TRUE(report) << report.error().to_string();
    // platform comes before src although it was asked for second, as the paths are sorted; the
    // stale entry follows the findings from the files. The 3 files are a.cpp, rows.cpp and b.hpp.
    EXPECT_EQ(render(*report),
              "platform/b/b.hpp:2: B::inline_one is 87 lines (80 or more): split it into named steps\n"
              "src/a/a.cpp:2: long_one is 92 lines (80 or more): split it into named steps\n"
              "allowed.txt:3: src/a/gone.cpp old is no long function any more: take it off the list\n"
              "long functions: 3 findings in 3 files (1 accepted)\n");
    // The accepted function is listed here too, although it is no finding.
    EXPECT_EQ(report->long_ones, (std::vector<std::string>{"platform/b/b.hpp:2 B::inline_one 87",
                                                           "src/a/a.cpp:2 long_one 92", "src/a/rows.cpp:1 rows 104"}));
}

TEST_F(LongFunctionsCheck, ATreeWithinTheRulePassesAndAFileItCannotReadIsAFinding) {
    // Takes the place of the planted long function; with the next two it leaves rows as the one
    // long function, and the list still names it.
    write("src/a/a.cpp", "void short_one() {}\n");
    write("platform/b/b.hpp", "struct B {};\n");
    write("allowed.txt", "src/a/rows.cpp rows  # one row a line\n");
    Result<Report> report = check(m_root, {"src", "platform"}, m_root / "allowed.txt");
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_TRUE(report->findings.empty()) << render(*report);

    // The check itself succeeds here: a file whose braces do not match is reported among the
    // findings.
    write("src/a/broken.cpp", "void f() {\n");
    report = check(m_root, {"src", "platform"}, m_root / "allowed.txt");
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->findings,
              (std::vector<std::string>{"src/a/broken.cpp: cannot be checked: line 1: this { is never closed"}));

    // A list that does not parse, by contrast, makes the whole check fail and gives no report.
    write("allowed.txt", "src/a/rows.cpp rows\n");
    EXPECT_FALSE(check(m_root, {"src", "platform"}, m_root / "allowed.txt"));
}

}  // namespace
}  // namespace bc::long_functions
