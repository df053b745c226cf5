/*
 * Checks that string matchers built from a hand-written implementation match, describe themselves
 * and explain a result correctly. One implementation template, instantiated for several parameter
 * types, is wrapped in a matcher and handed to a shared helper that makes the same checks for each
 * pairing. A second test goes through gmock's ready-made matchers and casts instead.
 */
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// A matcher implementation of the kind GoogleTest's string matchers are made
// from: the build compiles their constructors from one once (see
// cmake/gtest_matchers.cmake), and they must match, describe and explain as
// GoogleTest's own do.
template <class T>
class StartsWithA : public testing::MatcherInterface<T> {
public:
    bool MatchAndExplain(T value, testing::MatchResultListener* listener) const override {
        *listener << "of length " << value.size();
        // The empty test must come first, since front() on an empty string is undefined.
        return !value.empty() && value.front() == 'a';
    }
    void DescribeTo(std::ostream* os) const override { *os << "starts with a"; }
    void DescribeNegationTo(std::ostream* os) const override { *os << "does not start with a"; }
};

// Text is deduced apart from T because T may be a reference type; yes and no are held by value, so
// the references a matcher receives stay valid throughout the call.
template <class T, class Text>
void expect_matcher_reads(const testing::Matcher<T>& matcher, Text yes, Text no) {
    EXPECT_TRUE(matcher.Matches(yes));
    EXPECT_FALSE(matcher.Matches(no));
    EXPECT_EQ(testing::DescribeMatcher<T>(matcher), "starts with a");
    // The true argument asks for the negated description, which comes from DescribeNegationTo.
    EXPECT_EQ(testing::DescribeMatcher<T>(matcher, true), "does not start with a");
    testing::StringMatchResultListener listener;
    EXPECT_FALSE(matcher.MatchAndExplain(no, &listener));
    // The 5 is the length of "melon", so a caller's non-matching text must have five characters.
    EXPECT_EQ(listener.str(), "of length 5");
    // Copies share the implementation and outlive the original.
    const testing::Matcher<T> copy = matcher;
    EXPECT_TRUE(copy.Matches(yes));
}

TEST(GtestMatchers, StringMatchersMadeFromAnImplementationMatchDescribeAndExplain) {
    using Sv = std::string_view;
    {
        // The helper's failures all point at its own lines, so the trace names the pairing; the
        // braces end it before the next one.
        SCOPED_TRACE("const std::string& from const std::string&");
        // The matcher takes ownership of the new implementation and deletes it with its last copy.
        expect_matcher_reads(testing::Matcher<const std::string&>(new StartsWithA<const std::string&>),
                             std::string("apple"), std::string("melon"));
    }
    {
        SCOPED_TRACE("std::string from const std::string&");
        expect_matcher_reads(testing::Matcher<std::string>(new StartsWithA<const std::string&>), std::string("apple"),
                             std::string("melon"));
    }
    {
        SCOPED_TRACE("std::string from std::string");
        expect_matcher_reads(testing::Matcher<std::string>(new StartsWithA<std::string>), std::string("apple"),
                             std::string("melon"));
    }
    {
        SCOPED_TRACE("const std::string_view& from const std::string_view&");
        expect_matcher_reads(testing::Matcher<const Sv&>(new StartsWithA<const Sv&>), Sv("apple"), Sv("melon"));
    }
    {
        SCOPED_TRACE("std::string_view from const std::string_view&");
        expect_matcher_reads(testing::Matcher<Sv>(new StartsWithA<const Sv&>), Sv("apple"), Sv("melon"));
    }
    {
        SCOPED_TRACE("std::string_view from std::string_view");
        expect_matcher_reads(testing::Matcher<Sv>(new StartsWithA<Sv>), Sv("apple"), Sv("melon"));
    }
}

TEST(GtestMatchers, GmockStringMatchersStillWorkThroughTheirCasts) {
    // SafeMatcherCast builds a string matcher from an implementation.
    const testing::Matcher<const std::string&> cast =
        testing::SafeMatcherCast<const std::string&>(testing::Matcher<std::string>(testing::HasSubstr("pl")));
    // "apple" holds "pl" from index 2, while "melon" does not hold it at all.
    EXPECT_TRUE(cast.Matches("apple"));
    EXPECT_FALSE(cast.Matches("melon"));
    EXPECT_THAT(std::string_view("apple"), testing::StartsWith("ap"));
    EXPECT_THAT(std::string("apple"), testing::Not(testing::EndsWith("x")));
}

}  // namespace
