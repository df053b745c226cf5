/*
 * Reads and writes the clipboard payload through a pasteboard opened by ClipboardState. A read
 * gathers the known formats and folds them into a payload; a write turns the payload into one
 * item's contents and stores them together. Both go through clipboard_run_blocking, which runs the
 * work on the blocking pool and maps each failure to the application's error type.
 */
#include "plugins/clipboard/clipboard.hpp"

#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::clipboard {

namespace {

using platform::os::pasteboard::Content;
using platform::os::pasteboard::Pasteboard;
using platform::os::pasteboard::plain_text_type;

types::error::Error clipboard_operation_error(std::string text) {
    return ClipboardError(ClipboardError::Kind::Operation, std::move(text)).to_error();
}

// Runs `op` inside with_context on the blocking pool and waits for it.
template <class T, class Op>
std::expected<T, types::error::Error> clipboard_run_blocking(const ClipboardState& state, Op op) {
    // The job takes its own copy of the state; copies share the same lock, so jobs from different
    // copies still exclude each other.
    auto receiver = runtime::spawn_blocking([state, op = std::move(op)]() mutable { return state.with_context(op); });
    auto outcome = receiver.wait();
    // Two layers of result: the outer one fails when the job itself did not finish, the inner one
    // when opening the clipboard or the operation failed.
    if (!outcome) return std::unexpected(clipboard_operation_error(std::string(runtime::to_string(outcome.error()))));
    if (!*outcome) return std::unexpected(outcome->error().to_error());
    return std::move(**outcome);
}

}  // namespace

ClipboardPayload contents_to_payload(Contents contents) {
    ClipboardPayload payload;
    for (auto& content : contents) {
        if (content.type == plain_text_type) {
            payload.text = std::move(content.bytes);
        } else if (content.type == canvas_clipboard_type) {
            // Unreadable bytes become "" and not an absent value, so the caller can still tell
            // that canvas data was on the clipboard.
            payload.custom_json = util::text::is_valid_utf8(content.bytes) ? std::move(content.bytes) : std::string();
        }
    }
    return payload;
}

Contents payload_to_contents(const ClipboardPayload& payload) {
    Contents contents;
    // An empty string still counts as content: a payload with text "" gives one item entry, while
    // an absent field gives none.
    if (payload.text) contents.push_back(Content{std::string(plain_text_type), *payload.text});
    if (payload.custom_json) contents.push_back(Content{std::string(canvas_clipboard_type), *payload.custom_json});
    return contents;
}

std::expected<ClipboardPayload, types::error::Error> read_payload(const ClipboardState& state) {
    // This job returns no error of its own. A failed batch falls back to single reads, and a type
    // that cannot be read is simply left out of the result.
    auto contents = clipboard_run_blocking<Contents>(state, [](Pasteboard& board) -> Result<Contents> {
        const std::vector<std::string> wanted = {std::string(plain_text_type), std::string(canvas_clipboard_type)};
        auto batch = board.read_formats(wanted);
        Contents gathered;
        if (batch) {
            gathered = std::move(*batch);
        } else {
            log::warn(log_target, "[clipboard] read: batch get failed: {}", batch.error().to_string());
            for (const auto& type : wanted) {
                auto one = board.read_format(type);
                if (one && *one) gathered.push_back(Content{type, std::move(**one)});
            }
        }
        const bool has_custom =
            std::ranges::any_of(gathered, [](const Content& c) { return c.type == canvas_clipboard_type; });
        // The canvas type gets one more try through the raw read, even after a batch that
        // succeeded without it. A failure here is ignored and leaves customJson unset.
        if (!has_custom) {
            auto raw = board.read_raw(canvas_clipboard_type);
            if (raw && *raw) gathered.push_back(Content{std::string(canvas_clipboard_type), std::move(**raw)});
        }
        return gathered;
    });
    if (!contents) return std::unexpected(std::move(contents).error());
    return contents_to_payload(std::move(*contents));
}

std::expected<void, types::error::Error> write_payload(const ClipboardState& state, const ClipboardPayload& payload) {
    Contents contents = payload_to_contents(payload);
    // Checked before the job starts, so an empty payload leaves the present clipboard content
    // untouched.
    if (contents.empty()) return std::unexpected(ClipboardError(ClipboardError::Kind::EmptyPayload).to_error());
    auto written = clipboard_run_blocking<std::monostate>(
        state, [contents = std::move(contents)](Pasteboard& board) -> Result<std::monostate> {
            BC_TRY(board.write_item(contents));
            // The helper moves a value out of the result, which void could not provide, so success
            // is an empty monostate.
            return std::monostate{};
        });
    if (!written) return std::unexpected(std::move(written).error());
    return {};
}

}  // namespace bc::plugins::clipboard
