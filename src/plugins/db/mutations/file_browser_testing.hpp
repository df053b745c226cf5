#pragma once

// For tests of the file browser's handlers: the canvas seed's contexts (A
// anonymous, B anonymous and archived, U1 and U2 of two users, DEL deleted),
// a few ids for links and trash entries, and ways to run one mutation from
// its name and the args' JSON text.

#include <string>
#include <string_view>
#include <utility>

#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations::testing {

inline constexpr const char* fb_link_1 = "f1000000-0000-4000-8000-000000000001";
inline constexpr const char* fb_link_2 = "f1000000-0000-4000-8000-000000000002";
inline constexpr const char* fb_link_3 = "f1000000-0000-4000-8000-000000000003";
inline constexpr const char* fb_trash_1 = "f2000000-0000-4000-8000-000000000001";
inline constexpr const char* fb_trash_2 = "f2000000-0000-4000-8000-000000000002";

// Replaces {A}, {B}, {U1}, {U2}, {DEL}, {L1}.., {T1}.. with their ids.
inline std::string fb_ids(std::string text) {
    const std::pair<const char*, const char*> names[] = {
        {"{A}", ctx_a},      {"{B}", ctx_b},      {"{U1}", ctx_u1},    {"{U2}", ctx_u2},     {"{DEL}", ctx_del},
        {"{L1}", fb_link_1}, {"{L2}", fb_link_2}, {"{L3}", fb_link_3}, {"{T1}", fb_trash_1}, {"{T2}", fb_trash_2},
    };
    for (const auto& [name, id] : names) {
        const std::string key = name;
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            text.replace(at, key.size(), id);
        }
    }
    return text;
}

class FileBrowserFixture : public CanvasFixture {
protected:
    // One mutation, committed on success: "OK" or the failure's text.
    std::string fb_run(std::string_view name, const std::string& args) {
        return run(fb_ids(fmt::format(R"({{"name": "{}", "args": {}}})", name, args)));
    }

    std::string fb_rows(const std::string& sql) { return rows(fb_ids(sql)); }

    void fb_exec(const std::string& sql) { exec(fb_ids(sql)); }

    // Every row of the three pooled tables and the sort preferences, for
    // "nothing changed" checks.
    std::string fb_everything() {
        return rows("SELECT * FROM file_browser_navigation ORDER BY id") +
               rows("SELECT * FROM file_browser_link ORDER BY id") +
               rows("SELECT * FROM file_browser_trash_entry ORDER BY id") +
               rows("SELECT * FROM file_browser_sort_preference ORDER BY folder_key");
    }
};

}  // namespace bc::plugins::db::mutations::testing
