/*
 * Asks the daemon for a recursive listing or for a single path, and turns the reply into entries
 * or into a failure whose text tells the caller how to go on. list() and stat() both start an
 * asynchronous job, wait for it with the same cancel slot and map its outcome, and both read
 * entries with decode_entry. A cancel is not a failure: it comes back as an empty outer optional.
 */
#include "plugins/rclone/sync/listing.hpp"

#include <limits>

#include "util/text.hpp"

namespace bc::plugins::rclone::sync {

namespace {

using client::JobFailureClass;
using client::LongJobOutcome;

// Reads just the two fields needed and ignores the rest. A missing field and one of the wrong type
// get different messages, and the first problem found ends the check.
Result<ListEntry> decode_entry(const nlohmann::json& value, std::size_t max_path_bytes) {
    if (!value.is_object()) return fail("entry is not an object");
    const auto path = value.find("Path");
    if (path == value.end()) return fail("missing field `Path`");
    if (!path->is_string()) return fail("`Path` is not a string");
    const auto is_dir = value.find("IsDir");
    if (is_dir == value.end()) return fail("missing field `IsDir`");
    if (!is_dir->is_boolean()) return fail("`IsDir` is not a boolean");
    const auto& text = path->get_ref<const std::string&>();
    // The limit counts bytes, not characters, and is inclusive: with a limit of 4, "a/bc" passes
    // and "a/bcd" does not.
    if (text.size() > max_path_bytes) return fail(std::string(listing_too_large));
    return ListEntry{text, is_dir->get<bool>()};
}

// Passes on just the failure of a start. A start that was cancelled holds an empty optional and
// succeeds here, so callers have to test for it before they use the job.
Result<void> check_job_start(const Result<std::optional<client::AsyncJob>>& started) {
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace

Result<ListOutput> decode_list_output(const nlohmann::json& output, const ListingLimits& limits) {
    const auto decode_failed = [](Failure cause) {
        return fail(std::move(cause).context("failed to decode rclone recursive listing"));
    };
    if (!output.is_object()) return decode_failed(Failure("output is not an object"));
    const auto list = output.find("list");
    if (list == output.end()) return decode_failed(Failure("missing field `list`"));
    if (!list->is_array()) return decode_failed(Failure("`list` is not an array"));
    // Checked before the reserve and before any entry is decoded, so an oversized list costs no
    // further memory.
    if (list->size() > limits.max_entries) return fail(std::string(listing_too_large));
    ListOutput out;
    out.list.reserve(list->size());
    for (const auto& value : *list) {
        auto entry = decode_entry(value, limits.max_path_bytes);
        if (!entry) {
            // The size failure is recognised by its message and passed on without context, so a
            // too long path reads exactly like too many entries. Other failures get the decoding
            // context.
            if (entry.error().message() == listing_too_large) return std::unexpected(std::move(entry).error());
            return decode_failed(std::move(entry).error());
        }
        out.list.push_back(std::move(*entry));
    }
    return out;
}

Result<std::optional<ListOutput>> list(client::RcloneClient& rc, CancelSlot& cancel, const client::Body& fs,
                                       const std::filesystem::path& filter_file, bool retry_clean,
                                       const ListingLimits& limits) {
    const auto& filter = filter_file.native();
    // The path travels inside a JSON string, which has to be UTF-8, while a file name on Linux may
    // hold other bytes.
    if (!util::text::is_valid_utf8(filter)) return fail("rclone sync filters path is not valid UTF-8");
    // `_async` makes the daemon answer with a job to wait for instead of holding the request open.
    // MIME types and modification times are left out because decode_entry does not read them.
    const client::Body body = {
        {"_async", true},
        {"_filter", {{"FilterFrom", client::Body::array({filter})}}},
        {"fs", fs},
        {"opt", {{"noMimeType", true}, {"noModTime", true}, {"recurse", true}}},
        {"remote", ""},
    };
    auto started = rc.start_operation(cancel, client::RcEndpoint::OperationsList, body);
    BC_TRY(check_job_start(started));
    // No job was started because of the cancel; the answer is the same as for a job cancelled
    // later.
    if (!*started) return std::optional<ListOutput>{};
    auto outcome = rc.wait_for_long_job(**started, cancel);
    switch (outcome.kind) {
        case LongJobOutcome::Kind::Completed: {
            auto decoded = BC_TRY(decode_list_output(outcome.output, limits));
            return std::optional<ListOutput>(std::move(decoded));
        }
        case LongJobOutcome::Kind::Cancelled: return std::optional<ListOutput>{};
        case LongJobOutcome::Kind::Unclean: return fail(client::marker(client::unclean_job_marker));
        case LongJobOutcome::Kind::Failed:
            // Tested before the failure class, so a reply over the cap is reported as too large
            // even if the job's class would allow a retry.
            if (outcome.reply_too_large) return fail(std::string(listing_too_large));
            // A Clean failure is retried only if the caller asked for it: with retry_clean false
            // it ends as listing_attention, while Retryable gives the retry marker either way.
            if (outcome.failure == JobFailureClass::Retryable ||
                (outcome.failure == JobFailureClass::Clean && retry_clean)) {
                return fail(client::marker(client::retryable_job_marker));
            }
            return fail(std::string(listing_attention));
    }
    return fail(std::string(listing_attention));
}

// The two optionals answer different questions. An empty outer one means the probe was cancelled;
// a filled outer one with an empty inner one means that nothing exists at `remote`. Callers must
// test the outer one first.
Result<std::optional<std::optional<ListEntry>>> stat(client::RcloneClient& rc, CancelSlot& cancel,
                                                     const client::Body& fs, const std::string& remote) {
    using Answer = std::optional<std::optional<ListEntry>>;
    const client::Body body = {
        {"_async", true},
        {"fs", fs},
        {"opt", {{"noMimeType", true}, {"noModTime", true}}},
        {"remote", remote},
    };
    auto started = rc.start_operation(cancel, client::RcEndpoint::OperationsStat, body);
    BC_TRY(check_job_start(started));
    if (!*started) return Answer{};
    auto outcome = rc.wait_for_long_job(**started, cancel);
    switch (outcome.kind) {
        case LongJobOutcome::Kind::Completed: {
            const auto& output = outcome.output;
            const auto item = output.is_object() ? output.find("item") : output.end();
            if (!output.is_object() || item == output.end()) return fail("failed to decode rclone path probe");
            // The inner optional is spelled out so that the outer one is filled; `Answer{}` here
            // would read as a cancel.
            if (item->is_null()) return Answer(std::optional<ListEntry>{});
            // One entry: the reply cap bounds it.
            auto entry = decode_entry(*item, std::numeric_limits<std::size_t>::max());
            if (!entry) return fail(std::move(entry).error().context("failed to decode rclone path probe"));
            return Answer(std::optional<ListEntry>(std::move(*entry)));
        }
        case LongJobOutcome::Kind::Cancelled: return Answer{};
        case LongJobOutcome::Kind::Unclean: return fail(client::marker(client::unclean_job_marker));
        case LongJobOutcome::Kind::Failed:
            // Unlike in list(), a Clean failure is always retryable here; Attention alone gives
            // the message for the user.
            if (outcome.failure == JobFailureClass::Attention) return fail(std::string(probe_attention));
            return fail(client::marker(client::retryable_job_marker));
    }
    return fail(std::string(probe_attention));
}

}  // namespace bc::plugins::rclone::sync
