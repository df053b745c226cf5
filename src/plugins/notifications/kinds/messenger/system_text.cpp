/*
 * Reads every JSON value through one helper that turns a failed read into a logged warning and an
 * empty optional. Each caller then chooses its own fallback, so bad input never surfaces as an
 * error. Nothing is kept between calls.
 */
#include "plugins/notifications/kinds/messenger/system_text.hpp"

#include "plugins/notifications/templates.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::notifications::kinds::messenger::system_text {
namespace {

template <class T>
std::optional<T> read_or_warn(const Json& value) {
    auto read = json::read<T>(value, json::ReadOptions{json::KeyOrder::AsWritten});
    if (!read) {
        log::warn(log_target, "[parse] unexpected payload shape: {}",
                  util::text::log_excerpt(read.error().to_string(), 512));
        return std::nullopt;
    }
    return std::move(*read);
}

}  // namespace

std::optional<Chat> chat(const Json& data) { return read_or_warn<Chat>(data); }

std::string reaction_text(const templates::Templates& texts, const Json& notification) {
    std::optional<std::string> emoji;
    if (auto read = read_or_warn<ReactionNotification>(notification); read && read->emoji) {
        // The view points into the value just read, so it is copied into a string before that
        // value goes out of scope. An emoji of blanks only counts as missing.
        const std::string_view trimmed = util::text::trim(*read->emoji);
        if (!trimmed.empty()) emoji = std::string(trimmed);
    }
    const std::optional<std::string> generic = texts.reaction_generic();
    if (!generic) {
        log::warn(log_target, "[reaction_text] localized templates are not set yet; falling back to the emoji");
        return emoji.value_or("");
    }
    return emoji ? *generic + " " + *emoji : *generic;
}

std::string message_text(const Json& notification) {
    auto read = read_or_warn<MessageNotification>(notification);
    if (!read || !read->display_body.text) return {};
    return std::move(*read->display_body.text);
}

// Sender " Ann " with text "hi" gives "Ann: hi"; a blank sender, an action or an unreadable
// payload returns the text unchanged.
std::string attributed(std::string text, const Json& notification) {
    auto read = read_or_warn<Attribution>(notification);
    if (!read || read->is_action || !read->sender) return text;
    const std::string_view sender = util::text::trim(*read->sender);
    if (sender.empty()) return text;
    return std::string(sender) + ": " + text;
}

}  // namespace bc::plugins::notifications::kinds::messenger::system_text
