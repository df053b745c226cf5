#pragma once

// Launch links: texts on a command line that tell the application what to do.
// A web address opens as a tab; the own scheme "brindlecourt" opens a web
// address in a context ("brindlecourt://open?url=...&context=..."), quits
// ("brindlecourt://exit") or follows a notification's route
// ("brindlecourt://notification?..."). Plain values; callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/url/url.hpp"
#include "plugins/notifications/route.hpp"
#include "types/app_link.hpp"

namespace bc::relaunch::link {

// Which link wins when a launch carries several: a higher value replaces a
// lower one, an equal one does not.
enum class Precedence : std::uint8_t {
    Normal = 0,  // open and exit links
    High = 1,    // notification links
};

class Link {
public:
    // Open a web address as a tab, in a context (absent: the active one).
    struct Open {
        std::string url;
        std::optional<types::app_link::LinkContext> context;
        friend bool operator==(const Open&, const Open&) = default;
    };
    // Quit the application.
    struct Exit {
        friend bool operator==(const Exit&, const Exit&) = default;
    };
    // Follow a notification's route.
    struct Notification {
        plugins::notifications::route::NotificationRoute route;
        friend bool operator==(const Notification&, const Notification&) = default;
    };
    using Value = std::variant<Open, Exit, Notification>;

    explicit Link(Value value) : m_value(std::move(value)) {}

    const Value& value() const { return m_value; }
    Value into_value() && { return std::move(m_value); }
    Precedence precedence() const;

    friend bool operator==(const Link&, const Link&) = default;

private:
    Value m_value;
};

// The link a text stands for, or nothing. An "http"/"https" address opens
// exactly as written; an own-scheme link is read by its host (ASCII case
// ignored): "exit", "open" (open_from) or "notification" (the route's
// from_link). Other schemes, other hosts, no host and unparsable text are no
// link, silently.
std::optional<Link> parse(std::string_view text);

// The first non-empty value of the query parameter `name` (names compare
// exactly; values form-decoded).
std::optional<std::string> param(const url::ParsedUrl& url, std::string_view name);

// The Open link of an own-scheme "open" URL: its "url" parameter must be an
// absolute http(s) address and is taken in normalised form; otherwise the
// warning "[open_from] our open link carries no web address" and nothing. The
// "context" parameter: absent gives no context, "auto" the automatic one, a
// context id (a UUID) that id; any other text is ignored with a warning.
std::optional<Link> open_from(const url::ParsedUrl& url);

// Whether a text has the form of a context id: a UUID, 8-4-4-4-12 hex digits.
bool is_context_id(std::string_view text);

// The link to follow among arguments: the first that parses, replaced only by
// a later one of strictly higher precedence. Nothing when none parses.
std::optional<Link> choose(std::span<const std::string> args);

}  // namespace bc::relaunch::link
