#pragma once

// URLs the browser does not show itself (mail, telephone, application
// links): which they are, how a page is made to follow one itself so that
// the engine's protocol road runs for it, and the gate in front of the
// desktop's opener. Any thread unless noted.

#include <memory>
#include <string_view>

#include "platform/cef/objects.hpp"
#include "runtime/clock.hpp"

namespace bc::plugins::browser::external_protocol {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::external_protocol";

// The longest URL handed to the opener.
inline constexpr std::size_t max_launch_url_bytes = 2 * 1024 * 1024;

// The scheme (text before the first ":"), ASCII lower-cased, is none of the
// browser's own: about, blob, chrome, chrome-extension, chrome-untrusted,
// data, devtools, file, filesystem, http, https, javascript, ws, wss. The
// empty scheme (":x") is external; a text without ":" is not.
bool is_external_url(std::string_view url);

// UI: the frame runs "location.href = <url as a JSON string>;" (empty script
// URL, line 0). No frame: warning "external_protocol: no source frame, '{}'
// dropped"; a URL that is not UTF-8: warning "external_protocol: '{}' is not
// encodable, dropped".
void open_in_source_frame(const platform::cef::RefPtr<platform::cef::Frame>& frame, std::string_view url);

enum class LaunchVerdict { Allowed, Malformed, TooSoon, OwnScheme };

// Whether tab `id` may hand `url` to the opener now. Never a URL with a C0
// control or DEL, one over max_launch_url_bytes or one not starting with an
// ASCII letter, nor one of the application's own scheme (context::url_scheme,
// any case: the desktop may send it back to this application); at most one
// launch per tab a second. Counts the launch when allowed. Logs one warning
// per tab a second for the launches it drops (an own-scheme URL as a quoted
// excerpt of at most 256 bytes, control characters escaped).
LaunchVerdict admit_launch(std::string_view id, std::string_view url);

namespace testing {
// The clock of the launch gate (null: the real clock); empties the gate.
void set_clock(std::shared_ptr<runtime::Clock> clock);
}  // namespace testing

}  // namespace bc::plugins::browser::external_protocol
