#pragma once

// The handler calls the contract suite pins, in order, as the recording
// client and window delegate write them (testing_recording.hpp).
//
// This is the one place of that order, as Chromium showed it; the model
// engine follows it (model_engine.hpp). When a run on Chromium shows another
// order, correct it here, in the model, and in the model's header, together.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/contract/testing_recording.hpp"
#include "platform/cef/engine.hpp"

namespace bc::platform::cef::contract::order {

// can_go_back and can_go_forward as a loading_state line reports them.
struct Nav {
    bool back = false;
    bool forward = false;
};

inline std::string loading(bool is_loading, Nav nav) {
    return fmt::format("loading_state {} back={:d} forward={:d}", is_loading, nav.back, nav.forward);
}

// The first line of every browser.
inline Lines created() { return {"after_created"}; }

// The start of a main-frame load up to the point where the page's head is
// there: the check, the loading state (history before the commit), the
// commit with its address and the titles. A new entry (an explicit load)
// shows its URL first, then the page's title; back and forward show the
// entry's title; each title comes only when it differs from `shown`, the
// title shown before (so a reload of a page reports none).
inline Lines committed(std::string_view url, std::string_view title, std::string_view transition, Nav before,
                       std::string_view shown) {
    Lines lines = {
        fmt::format("before_browse {}", short_text(url)),
        loading(true, before),
        fmt::format("load_start main {}", transition),
        fmt::format("address main {}", short_text(url)),
    };
    std::vector<std::string> titles;
    if (transition == "explicit" || transition == "link") titles.push_back(default_title(url));
    titles.emplace_back(title);
    std::string last(shown);
    for (const auto& t : titles) {
        if (t == last) continue;
        last = t;
        lines.push_back(fmt::format("title {}", short_text(t)));
    }
    return lines;
}

// A whole main-frame load without sub-frames that ends with `status`
// (history after the commit in the last line).
inline Lines load(std::string_view url, std::string_view title, std::string_view transition, Nav before, Nav after,
                  std::string_view shown, int status = 200) {
    Lines lines = committed(url, title, transition, before, shown);
    lines.emplace_back("progress 1");
    lines.push_back(fmt::format("load_end main {}", status));
    // A page without icon links names its origin's /favicon.ico.
    lines.emplace_back("favicons 1");
    lines.push_back(loading(false, after));
    return lines;
}

// stop_load on a load that has committed and never finishes.
inline Lines stopped(std::string_view url, Nav now) {
    return {fmt::format("load_error main {} {}", kErrAborted, short_text(url)), loading(false, now)};
}

// A main-frame load that fails before it commits.
inline Lines failed(std::string_view url, int code, Nav before) {
    return {
        fmt::format("before_browse {}", short_text(url)),
        loading(true, before),
        fmt::format("load_error main {} {}", code, short_text(url)),
        loading(false, before),
    };
}

// A window whose delegate refuses the first close and allows the second.
inline Lines window_refused_then_closed() {
    return {"initial_bounds", "window_created", "can_close false", "can_close true", "window_destroyed"};
}

}  // namespace bc::platform::cef::contract::order
