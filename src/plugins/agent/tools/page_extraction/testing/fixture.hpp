/*
 * Reads fixture pages as raw bytes and checks cleaned markup against the writer's own allow-list.
 * The check scans the serialised text with regular expressions instead of parsing it, so it relies
 * on the form write_nodes gives: whitespace before each attribute and the value in double quotes.
 */
#pragma once

// The fixture pages of the extraction tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <vector>
#include <sstream>
#include <string>

#include "plugins/agent/tools/page_extraction/writer.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::page_extraction::test_pages {

// A file that cannot be opened gives an empty string, with no test failure of its own.
inline std::string read(const std::string& name) {
    std::ifstream in(std::string(BC_PAGE_EXTRACTION_TESTDATA) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The article holds only allowed markup: no active element, no event
// attribute, no address of another scheme.
inline void expect_inert(const std::string& content) {
    // ASSERT_TRUE leaves only this helper, which must return void for it; the calling test goes
    // on.
    ASSERT_TRUE(util::text::is_valid_utf8(content));
    // Closing tags do not match, since a letter or digit has to follow the < directly.
    static const std::regex tag(R"(<([a-zA-Z0-9]+)([^>]*)>)");
    static const std::regex attribute(R"re(\s([^\s=]+)="([^"]*)")re");
    static const std::vector<std::string> allowed_attributes = {"href",  "src",     "alt",     "title",
                                                                "width", "height",  "colspan", "rowspan",
                                                                "scope", "headers", "lang",    "dir"};
    for (auto it = std::sregex_iterator(content.begin(), content.end(), tag); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        SCOPED_TRACE(it->str());
        // element_rule knows lower-case names only, so a tag written in capitals fails here as
        // well.
        EXPECT_EQ(writer::element_rule(name), writer::ElementRule::Keep);
        const std::string attributes = (*it)[2];
        for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
             a != std::sregex_iterator(); ++a) {
            const std::string attribute_name = (*a)[1];
            const std::string value = (*a)[2];
            EXPECT_NE(std::find(allowed_attributes.begin(), allowed_attributes.end(), attribute_name),
                      allowed_attributes.end());
            if (attribute_name == "href") {
                EXPECT_TRUE(value.starts_with("http://") || value.starts_with("https://") ||
                            value.starts_with("mailto:") || value.starts_with("#"))
                    << value;
            }
            if (attribute_name == "src") {
                EXPECT_TRUE(value.starts_with("http://") || value.starts_with("https://") ||
                            value.starts_with("data:image/"))
                    << value;
            }
        }
    }
    // Searches the whole string once more, because the tag pattern cannot see an opening that has
    // no > after it.
    for (const char* word : {"<script", "<style", "<iframe", "<object", "<embed", "<form", "<meta", "<link", "<base"}) {
        EXPECT_EQ(content.find(word), std::string::npos) << word;
    }
}

}  // namespace bc::plugins::agent::tools::page_extraction::test_pages
