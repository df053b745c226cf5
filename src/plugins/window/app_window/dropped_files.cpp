// Where the files dropped on the main page live. A drop from a file manager
// gives the page File objects only; the window's own Chromium, asked over
// its pipe, knows each one's place on disk.
#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "plugins/window/app_window/app_window.hpp"
#include "util/log.hpp"

namespace bc::plugins::window::app_window {

namespace {

// The objects one look-up makes in the page are released together.
constexpr std::string_view k_object_group = "brindlecourt-dropped-files";

// Decides what may be placed in the script text built below, so quotes, backslashes and spaces all
// fail. The ranges are spelled out, which keeps the answer independent of the locale. A key of
// exactly k_max_drop_key characters still passes.
bool valid_drop_key(std::string_view key) {
    return !key.empty() && key.size() <= k_max_drop_key && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Never less than 1 ms: with 0.4 ms left the cast truncates to 0, and after the deadline it is
// negative, and both become 1. A call made late thus still gets a positive timeout.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// A missing member and one that is not a string both read as empty, so callers need a single test.
std::string text_at(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The array's File elements, in index order.
std::vector<std::pair<std::size_t, std::string>> file_elements(const Json& properties) {
    std::vector<std::pair<std::size_t, std::string>> files;
    auto list = properties.find("result");
    if (list == properties.end() || !list->is_array()) return files;
    for (const Json& property : *list) {
        const std::string name = text_at(property, "name");
        std::size_t index = 0;
        // Own properties of an array include `length`, so the name has to be a number through to
        // its last character: "12" passes, while "length", "1x" and a number too big for size_t
        // are skipped.
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
        if (name.empty() || error != std::errc() || end != name.data() + name.size()) continue;
        if (index >= k_max_dropped_files) continue;
        auto value = property.find("value");
        if (value == property.end() || !value->is_object()) continue;
        if (text_at(*value, "className") != "File") continue;
        std::string id = text_at(*value, "objectId");
        if (!id.empty()) files.emplace_back(index, std::move(id));
    }
    // The index was parsed as a number, so file 10 sorts after file 2, which a sort by name would
    // not give.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

Result<std::vector<std::string>> AppWindow::dropped_file_paths(std::string_view key,
                                                               std::chrono::milliseconds timeout) {
    if (!valid_drop_key(key)) return fail("a drop's key is 1-{} letters, digits or '-'", k_max_drop_key);
    // One deadline spans all the calls: with a timeout of 1000 ms and 300 ms spent on the first,
    // the second gets about 700.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The key is checked above, so its JSON form is a plain string literal.
    const std::string expression = fmt::format(
        "(() => {{ const t = globalThis.{0}; const f = t instanceof Map ? t.get({1}) : undefined;"
        " return Array.isArray(f) ? f.slice(0, {2}) : null; }})()",
        k_drop_table, json::dump(Json(key)), k_max_dropped_files);
    // With returnByValue off the array stays in the page and comes back as an objectId, which the
    // property look-up below needs.
    Json evaluated = BC_TRY(call_page(
        "Runtime.evaluate",
        Json{{"expression", expression}, {"objectGroup", k_object_group}, {"returnByValue", false}, {"silent", true}},
        left_until(deadline)));
    // Runs on every return from here on, failures included. The extra second leaves the release
    // time to go through even when the look-up has used up its own. A local struct can't see the
    // function's variables, hence the two members.
    struct Release {
        AppWindow* window;
        std::chrono::steady_clock::time_point deadline;
        ~Release() {
            (void)window->call_page("Runtime.releaseObjectGroup", Json{{"objectGroup", k_object_group}},
                                    left_until(deadline + std::chrono::seconds(1)));
        }
    } release{this, deadline};
    if (evaluated.contains("exceptionDetails")) return fail("the page's drop table could not be read");
    const Json& array = evaluated.contains("result") ? evaluated["result"] : Json();
    const std::string array_id = array.is_object() ? text_at(array, "objectId") : std::string();
    // The script's null (no table, unknown key, not an array) has no objectId and ends here. An
    // empty array does have one, and gives an empty list instead of an error.
    if (array_id.empty() || text_at(array, "subtype") != "array") {
        return fail("no dropped files are held under `{}`", key);
    }
    Json properties = BC_TRY(call_page("Runtime.getProperties", Json{{"objectId", array_id}, {"ownProperties", true}},
                                       left_until(deadline)));
    std::vector<std::string> paths;
    for (const auto& [index, object_id] : file_elements(properties)) {
        auto info = call_page("DOM.getFileInfo", Json{{"objectId", object_id}}, left_until(deadline));
        if (!info) {
            // A file a script made has no place on disk; Chromium says so.
            log::debug(log_target, "dropped file {} has no place on disk: {}", index, info.error().to_string());
            // While time is left, one failed file is skipped. Past the deadline the failure ends
            // the whole look-up, and the paths found so far are not returned.
            if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::move(info).error());
            continue;
        }
        // Only absolute paths are kept, so the result can be shorter than the drop: if file 1 of
        // files 0, 1 and 2 has no path, the second entry is file 2.
        std::string path = text_at(*info, "path");
        if (!path.empty() && path.front() == '/') paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace bc::plugins::window::app_window
