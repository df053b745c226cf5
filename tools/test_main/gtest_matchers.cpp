// The constructors that the build's copy of gtest-matchers.h only declares
// (see cmake/gtest_matchers.cmake), with GoogleTest's own bodies, compiled
// here once instead of in every test unit.
#include <gtest/gtest.h>

#ifdef BC_GTEST_MATCHER_CTORS_OUT_OF_LINE
namespace testing {

Matcher<const std::string&>::Matcher(const MatcherInterface<const std::string&>* impl)
    : internal::MatcherBase<const std::string&>(impl) {}

Matcher<std::string>::Matcher(const MatcherInterface<const std::string&>* impl)
    : internal::MatcherBase<std::string>(impl) {}
Matcher<std::string>::Matcher(const MatcherInterface<std::string>* impl) : internal::MatcherBase<std::string>(impl) {}

#if GTEST_INTERNAL_HAS_STRING_VIEW
Matcher<const internal::StringView&>::Matcher(const MatcherInterface<const internal::StringView&>* impl)
    : internal::MatcherBase<const internal::StringView&>(impl) {}

Matcher<internal::StringView>::Matcher(const MatcherInterface<const internal::StringView&>* impl)
    : internal::MatcherBase<internal::StringView>(impl) {}
Matcher<internal::StringView>::Matcher(const MatcherInterface<internal::StringView>* impl)
    : internal::MatcherBase<internal::StringView>(impl) {}
#endif

}  // namespace testing
#endif
