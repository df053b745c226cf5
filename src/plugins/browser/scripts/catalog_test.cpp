#include "plugins/browser/scripts/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace bc::plugins::browser::scripts::catalog {
namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The embedded text is the joined file byte for byte (its emoji included),
// wrapped in one function so that its top-level names stay in the page script.
TEST(TelegramCatalogEntry, EmbedsTheJoinedPageScriptExactly) {
    const std::string joined = read_file(BC_TELEGRAM_JOINED_SCRIPT);
    ASSERT_FALSE(joined.empty());
    const CatalogEntry& telegram = entry(TabScript::TelegramProbe);
    EXPECT_EQ(telegram.source, joined);
    EXPECT_EQ(telegram.channel, "telegram");
    EXPECT_TRUE(telegram.main_frame_only);
    EXPECT_TRUE(telegram.source.starts_with("(function () {\n\"use strict\";\n"));
    EXPECT_TRUE(telegram.source.ends_with("})();"));
    EXPECT_NE(telegram.source.find("\"\xF0\x9F\x8E\xAE \""), std::string_view::npos);
}

TEST(TelegramCatalogEntry, SitsInsideTheMainFrameBlockAfterThePrologue) {
    const std::string source = combined_source("telegram", {TabScript::ScrollProbe, TabScript::TelegramProbe});
    const auto bridge = source.find("__cefPageBridge");
    const auto scroll = source.find(entry(TabScript::ScrollProbe).source);
    const auto telegram = source.find(entry(TabScript::TelegramProbe).source);
    ASSERT_NE(telegram, std::string::npos);
    EXPECT_LT(bridge, scroll);
    EXPECT_LT(scroll, telegram);
    const std::string block = "  if (__CEF_IS_MAIN_FRAME__) {\n";
    ASSERT_GE(telegram, block.size());
    EXPECT_EQ(source.substr(telegram - block.size(), block.size()), block);
}

}  // namespace
}  // namespace bc::plugins::browser::scripts::catalog
