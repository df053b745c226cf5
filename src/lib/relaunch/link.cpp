/*
 * Reads command-line texts as links and picks the one to follow. choose runs parse on each
 * argument, and parse decides by scheme and then by host, passing "open" links to open_from and
 * notification links to the route module. Nothing is stored between calls; text that gives no link
 * yields an empty optional.
 */
#include "lib/relaunch/link.hpp"

#include "context/identity.hpp"
#include "util/log.hpp"

namespace bc::relaunch::link {
namespace {

constexpr std::string_view link_log_target = "brindlecourt_lib::relaunch::link";

bool link_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Precedence Link::precedence() const {
    return std::holds_alternative<Notification>(m_value) ? Precedence::High : Precedence::Normal;
}

std::optional<std::string> param(const url::ParsedUrl& url, std::string_view name) { return url.param(name); }

// The length is checked first, so the loop sees exactly 32 digits and 4 dashes. Groups of
// 8-4-4-4-12 put the dashes at indexes 8, 13, 18 and 23. Both letter cases pass, and version or
// variant digits are not looked at.
bool is_context_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? text[i] != '-' : !link_is_hex(text[i])) return false;
    }
    return true;
}

std::optional<Link> open_from(const url::ParsedUrl& url) {
    const std::optional<std::string> target = param(url, "url");
    // A missing parameter and one that is not a web address both end up empty here and share the
    // warning below.
    std::optional<std::string> address = target ? url::web_address(*target) : std::nullopt;
    if (!address) {
        bc::log::write(bc::log::Level::Warn, link_log_target, "[open_from] our open link carries no web address");
        return std::nullopt;
    }
    std::optional<std::string> context = param(url, "context");
    // A context that is neither "auto" nor a context id would name no context
    // the front end knows; it is dropped so the tab opens in the active one.
    if (context && *context != "auto" && !is_context_id(*context)) {
        bc::log::write(bc::log::Level::Warn, link_log_target,
                       "[open_from] our open link carries a context that is not a context id; "
                       "the active context is used");
        context.reset();
    }
    // After the check above, the context is absent, "auto" or text in UUID form.
    return Link(Link::Open{std::move(*address), types::app_link::link_context_from_parameter(context)});
}

std::optional<Link> parse(std::string_view text) {
    const std::optional<url::ParsedUrl> parsed = url::ParsedUrl::parse(text);
    if (!parsed) return std::nullopt;
    if (url::is_web_scheme(parsed->scheme())) {
        // A web address given directly must at least name a host.
        if (!url::web_address(text)) return std::nullopt;
        return Link(Link::Open{std::string(text), std::nullopt});
    }
    // The host is required because the link kind is read from it; "brindlecourt:exit" has none and
    // is no link.
    if (parsed->scheme() != context::url_scheme || !parsed->host()) return std::nullopt;
    if (parsed->host_is("exit")) return Link(Link::Exit{});
    if (parsed->host_is("open")) return open_from(*parsed);
    if (parsed->host_is("notification")) {
        auto route = plugins::notifications::route::from_link(*parsed);
        if (!route) return std::nullopt;
        return Link(Link::Notification{std::move(*route)});
    }
    return std::nullopt;
}

std::optional<Link> choose(std::span<const std::string> args) {
    std::optional<Link> best;
    for (const std::string& arg : args) {
        std::optional<Link> candidate = parse(arg);
        if (!candidate) continue;
        // The strict comparison keeps the earlier of two equals. With exit, then notification, 1 >
        // 0 replaces the exit; a second notification gives 1 > 1 and is dropped.
        if (!best || candidate->precedence() > best->precedence()) best = std::move(candidate);
    }
    return best;
}

}  // namespace bc::relaunch::link
