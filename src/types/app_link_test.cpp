#include "types/app_link.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace {

// Stands in for the open-tab event data, which holds an optional context.
struct AppLinkTestOpenTab {
    std::string url;
    std::optional<bc::types::app_link::LinkContext> context;
};

constexpr auto json_record(bc::json::Tag<AppLinkTestOpenTab>) {
    using namespace bc::json;
    return record<AppLinkTestOpenTab>("AppLinkTestOpenTab", Unknown::Ignore, field("url", &AppLinkTestOpenTab::url),
                                      field("context", &AppLinkTestOpenTab::context));
}

TEST(AppLinkContext, WrittenForms) {
    using bc::types::app_link::LinkContext;
    EXPECT_EQ(bc::json::dump(bc::json::write(LinkContext(LinkContext::Auto{}))), R"({"type":"auto"})");
    EXPECT_EQ(bc::json::dump(bc::json::write(LinkContext(LinkContext::Id{"c1"}))), R"({"type":"id","contextId":"c1"})");
    // Invalid UTF-8 in an id is replaced when the text is made, not thrown.
    EXPECT_EQ(bc::json::dump(bc::json::write(LinkContext(LinkContext::Id{"c\xff"}))),
              "{\"type\":\"id\",\"contextId\":\"c\xEF\xBF\xBD\"}");
}

TEST(AppLinkContext, AbsentIsNullWithTheKeyKept) {
    using bc::types::app_link::LinkContext;
    EXPECT_EQ(bc::json::dump(bc::json::write(std::optional<LinkContext>())), "null");
    AppLinkTestOpenTab event{"https://a.example/", std::nullopt};
    EXPECT_EQ(bc::json::dump(bc::json::write(event)), R"({"url":"https://a.example/","context":null})");
    event.context = LinkContext(LinkContext::Id{"c1"});
    EXPECT_EQ(bc::json::dump(bc::json::write(event)),
              R"({"url":"https://a.example/","context":{"type":"id","contextId":"c1"}})");
}

TEST(AppLinkContext, FromLaunchLinkParameter) {
    using bc::types::app_link::LinkContext;
    using bc::types::app_link::link_context_from_parameter;
    struct Case {
        std::optional<std::string_view> parameter;
        std::optional<LinkContext> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"auto", LinkContext(LinkContext::Auto{})},
        {"c1", LinkContext(LinkContext::Id{"c1"})},
        // Only the exact word selects Auto.
        {"Auto", LinkContext(LinkContext::Id{"Auto"})},
        {"auto ", LinkContext(LinkContext::Id{"auto "})},
        {"", LinkContext(LinkContext::Id{""})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter ? std::string(*c.parameter) : std::string("<absent>"));
        EXPECT_EQ(link_context_from_parameter(c.parameter), c.expected);
    }
}

}  // namespace
