/*
 * Converts configuration records into the forms the shell consumes: a window definition into the
 * window model's config, and a content security policy into header text. The two conversions share
 * no state and depend only on their arguments.
 */
#include "platform/shell/app_config.hpp"

#include <algorithm>

namespace bc::platform::shell {

AppConfig::AppConfig() = default;
AppConfig::AppConfig(const AppConfig&) = default;
AppConfig::AppConfig(AppConfig&&) noexcept = default;
AppConfig& AppConfig::operator=(const AppConfig&) = default;
AppConfig& AppConfig::operator=(AppConfig&&) noexcept = default;
AppConfig::~AppConfig() = default;

WindowConfig window_config(const WindowDefinition& definition) {
    WindowConfig config;
    config.label = definition.label;
    config.title = definition.title;
    config.url = definition.url;
    // The casts drop the fraction instead of rounding: a width of 1280.9 becomes 1280.
    config.size = {static_cast<std::int32_t>(definition.size.width), static_cast<std::int32_t>(definition.size.height)};
    if (definition.position) {
        config.position = Position{static_cast<std::int32_t>(definition.position->x),
                                   static_cast<std::int32_t>(definition.position->y)};
    }
    config.fullscreen = definition.fullscreen;
    config.visible = definition.visible;
    config.focus = definition.focus;
    config.maximized = definition.maximized;
    config.parent = definition.parent;
    return config;
}

std::string render_policy(const CspPolicy& policy, std::string_view bridge_origin,
                          std::span<const std::string_view> script_hashes, std::span<const std::string> exempt) {
    std::string out;
    for (const auto& [name, text] : policy) {
        // Views into the arguments, kept in order of first appearance; nothing is copied until the
        // directive is written out.
        std::vector<std::string_view> sources;
        const auto add = [&sources](std::string_view source) {
            if (std::ranges::find(sources, source) == sources.end()) sources.push_back(source);
        };
        std::string_view rest = text;
        while (!rest.empty()) {
            // With no space left, find gives npos and min turns it into the remaining length, so
            // the last source is taken whole.
            const std::size_t space = std::min(rest.find(' '), rest.size());
            const std::string_view source = rest.substr(0, space);
            // For "a  b" this leaves " b", whose empty first source is skipped on the next pass.
            rest.remove_prefix(std::min(space + 1, rest.size()));
            if (source.empty()) continue;
            // Replaced before the duplicate check, so an origin also written out literally appears
            // once.
            add(source == bridge_origin_source ? bridge_origin : source);
        }
        // Hashes only extend a script-src the policy already has; no directive is created for
        // them.
        if (name == "script-src" && std::ranges::find(exempt, name) == exempt.end()) {
            for (const std::string_view hash : script_hashes) add(hash);
        }
        // A directive without sources is written as its bare name.
        if (!out.empty()) out += "; ";
        out += name;
        for (const std::string_view source : sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

}  // namespace bc::platform::shell
