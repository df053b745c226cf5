/*
 * Checks how context and code travel with a failure, what BC_TRY yields or returns, and how
 * BC_MUST ends the process. Small functions call one another through BC_TRY, and the tests pick
 * inputs that make a chosen step fail. A typed suite repeats one two-step function for several
 * error types, using ErrorSample to turn a number into an error and back. The last part covers
 * errors that change type on their way out.
 */
#include "util/failure.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using bc::Failure;
using bc::Result;

// The port is just the text's length, so "abc" gives 3; the empty text and "x" are the two failing
// inputs.
Result<int> parse_port(std::string_view text) {
    if (text.empty()) return bc::fail("empty port");
    if (text == "x") return bc::fail("not a number: {}", text);
    return static_cast<int>(text.size());
}

Result<int> open_socket(std::string_view text) {
    // The context is added only on failure, and BC_TRY then returns before the multiplication.
    int port = BC_TRY(parse_port(text).context("failed to read port"));
    return port * 10;
}

Result<void> check(bool ok) {
    if (!ok) return bc::fail("check failed");
    return {};
}

Result<std::string> run(bool ok) {
    // With a void result the macro yields nothing, so it stands as a statement of its own.
    BC_TRY(check(ok));
    return std::string("ran");
}

TEST(Failure, ContextChainRendersOutermostFirst) {
    auto r = std::move(open_socket("")).context("failed to start bridge");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "failed to start bridge: failed to read port: empty port");
    EXPECT_EQ(r.error().message(), "empty port");
    // One context came from open_socket and one from this test; the root message is not counted.
    ASSERT_EQ(r.error().contexts().size(), 2u);
    EXPECT_EQ(r.error().contexts().front(), "failed to start bridge");
    EXPECT_EQ(fmt::format("{}", r.error()), r.error().to_string());
}

TEST(Failure, CodeSurvivesContextAndPropagation) {
    auto coded = []() -> Result<int> { return bc::fail(Failure("tuple concurrently updated").with_code("XX000")); };
    // The return type has to be written out: BC_TRY returns a PropagatedError while the last
    // statement returns an int, and a lambda cannot deduce one type from both.
    auto outer = [&]() -> Result<int> { return BC_TRY(coded().context("failed to grant")) + 1; };
    auto r = std::move(outer()).context("failed to prepare");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "XX000");
    // The code is for callers that act on the failure; people read the text.
    EXPECT_EQ(r.error().to_string(), "failed to prepare: failed to grant: tuple concurrently updated");
    EXPECT_TRUE(Failure("plain").code().empty());
    // Equality covers the code too, not just the text.
    EXPECT_NE(Failure("same").with_code("A"), Failure("same").with_code("B"));
}

TEST(Failure, TryPassesValuesAndVoid) {
    EXPECT_EQ(open_socket("abc").value(), 30);
    EXPECT_EQ(open_socket("x").error().to_string(), "failed to read port: not a number: x");
    EXPECT_EQ(run(true).value(), "ran");
    EXPECT_EQ(run(false).error().to_string(), "check failed");
    // Context on a success leaves the value alone.
    EXPECT_EQ(std::move(open_socket("ab")).context("unused").value(), 20);
}

TEST(Failure, MustYieldsTheValueOrAbortsWithTheFailure) {
    EXPECT_EQ(BC_MUST(open_socket("ab")), 20);
    BC_MUST(check(true));
    // The death test runs the statement in a child process and matches its error output. The
    // pattern includes the expression as written in the source, which BC_MUST turns into a string.
    EXPECT_DEATH(BC_MUST(open_socket("x")),
                 "BC_MUST failed at .*failure_test\\.cpp:[0-9]+: open_socket\\(\"x\"\\): "
                 "failed to read port: not a number: x");
    EXPECT_DEATH(BC_MUST(check(false)), "BC_MUST failed at .*: check\\(false\\): check failed");
}

// BC_TRY over the error types the project uses: a Failure, a plain text, a
// code, a kind with its text, and a move-only error that must not be copied.
enum class DiskCode { Full, Gone };

struct KindedError {
    int kind = 0;
    std::string text;
    friend bool operator==(const KindedError&, const KindedError&) = default;
};

// The unique_ptr makes this type impossible to copy, so a copy anywhere on BC_TRY's error path
// would not compile.
struct MoveOnlyError {
    std::unique_ptr<int> code;
};

// Declared without a body, so an error type added to ProjectErrors without its own specialization
// fails to compile.
template <class E>
struct ErrorSample;
template <>
struct ErrorSample<Failure> {
    static Failure make(int n) { return Failure(fmt::format("root {}", n)); }
    // Skips the five characters of "root ", so "root 2" gives 2.
    static int id(const Failure& e) { return std::stoi(e.message().substr(5)); }
};
template <>
struct ErrorSample<std::string> {
    static std::string make(int n) { return fmt::format("text {}", n); }
    static int id(const std::string& e) { return std::stoi(e.substr(5)); }
};
template <>
struct ErrorSample<DiskCode> {
    // Only 1 and 2 survive the round trip through this enum (3 would come back as 2), so the cases
    // below use no other error numbers.
    static DiskCode make(int n) { return n == 1 ? DiskCode::Full : DiskCode::Gone; }
    static int id(DiskCode e) { return e == DiskCode::Full ? 1 : 2; }
};
template <>
struct ErrorSample<KindedError> {
    static KindedError make(int n) { return {n, "kinded"}; }
    static int id(const KindedError& e) { return e.kind; }
};
template <>
struct ErrorSample<MoveOnlyError> {
    static MoveOnlyError make(int n) { return {std::make_unique<int>(n)}; }
    static int id(const MoveOnlyError& e) { return *e.code; }
};

// The value is move-only as well, so BC_TRY must move it out of the result. A `fail_with` of 0
// means success.
template <class E>
std::expected<std::unique_ptr<int>, E> produce(int fail_with) {
    if (fail_with != 0) return std::unexpected(ErrorSample<E>::make(fail_with));
    return std::make_unique<int>(7);
}

template <class E>
std::expected<void, E> settle(int fail_with) {
    if (fail_with != 0) return std::unexpected(ErrorSample<E>::make(fail_with));
    return {};
}

// Fails at the first step given a non-zero code, or at the second; counts the
// steps it got past so a test sees that a failure stops the function there.
template <class E>
std::expected<int, E> two_steps(int first, int second, int& passed) {
    std::unique_ptr<int> value = BC_TRY(produce<E>(first));
    ++passed;
    BC_TRY(settle<E>(second));
    ++passed;
    // produce gives 7, hence the 70 the test expects.
    return *value * 10;
}

template <class E>
class TryEveryError : public ::testing::Test {};

using ProjectErrors = ::testing::Types<Failure, std::string, DiskCode, KindedError, MoveOnlyError>;
TYPED_TEST_SUITE(TryEveryError, ProjectErrors);

TYPED_TEST(TryEveryError, YieldsValuesAndReturnsTheFirstErrorUnchanged) {
    using E = TypeParam;
    struct Case {
        int first;
        int second;
        int passed;
        int error_id;  // 0: success
    };
    // In the last case both steps are set to fail. The first must win: nothing is passed and the
    // error is 2, not the second step's 1.
    for (const Case& c : {Case{0, 0, 2, 0}, Case{1, 0, 0, 1}, Case{0, 2, 1, 2}, Case{2, 1, 0, 2}}) {
        int passed = 0;
        auto result = two_steps<E>(c.first, c.second, passed);
        EXPECT_EQ(passed, c.passed) << c.first << "/" << c.second;
        if (c.error_id == 0) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, 70);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(ErrorSample<E>::id(result.error()), c.error_id);
        }
    }
}

// An error widens into the enclosing function's error type when that type can
// be made from it: a text into a Failure, a Failure into a classed error.
struct ClassedError {
    // Stays empty when the error is made from a Failure, which lets the test tell that the
    // converting constructor was used.
    std::optional<DiskCode> code;
    Failure failure;
    // Explicit is enough for BC_TRY, since PropagatedError constructs the target error directly
    // instead of relying on an implicit conversion.
    explicit ClassedError(Failure f) : failure(std::move(f)) {}
};

std::expected<int, std::string> text_step(bool ok) {
    if (!ok) return std::unexpected(std::string("bad text"));
    return 3;
}

// The std::string error becomes the Failure's message; on success 3 + 1 gives 4.
Result<int> from_text(bool ok) { return BC_TRY(text_step(ok)) + 1; }

std::expected<int, ClassedError> from_failure(bool ok) {
    // "ab" gives port 2, while the empty text makes parse_port fail with a Failure that must
    // become a ClassedError.
    int port = BC_TRY(parse_port(ok ? "ab" : ""));
    return port;
}

TEST(Failure, TryWidensTheErrorIntoTheCallersType) {
    EXPECT_EQ(from_text(true).value(), 4);
    EXPECT_EQ(from_text(false).error().to_string(), "bad text");
    EXPECT_EQ(from_failure(true).value(), 2);
    auto failed = from_failure(false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().code.has_value());
    EXPECT_EQ(failed.error().failure.to_string(), "empty port");
}

}  // namespace
