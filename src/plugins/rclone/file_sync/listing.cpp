/*
 * Asks rclone for a recursive listing or for a single path, and turns the reply into entries, an
 * empty answer or a failure with a fixed text. Both calls start an asynchronous job, wait for it
 * and map its outcome; an empty outer optional means that the job was cancelled. A listing can be
 * large, so its reply is decoded from parse events while the limits are applied, whereas a single
 * path is decoded from the finished tree. Failure texts matter to callers: markers and limit texts
 * are returned without added context.
 */
#include "plugins/rclone/file_sync/listing.hpp"

#include <limits>

#include "util/text.hpp"

namespace bc::plugins::rclone::file_sync {

namespace {

using client::JobFailureClass;
using client::LongJobOutcome;

// Checks in a fixed order, so that an entry with several faults reports the first: {"Path": 5}
// gives "`Path` is not a string", not the missing `IsDir`. entry_fault() keeps the same order and
// texts, so change both together.
Result<ListEntry> decode_entry(const nlohmann::json& value, std::size_t max_path_bytes) {
    if (!value.is_object()) return fail("entry is not an object");
    const auto path = value.find("Path");
    if (path == value.end()) return fail("missing field `Path`");
    if (!path->is_string()) return fail("`Path` is not a string");
    const auto is_dir = value.find("IsDir");
    if (is_dir == value.end()) return fail("missing field `IsDir`");
    if (!is_dir->is_boolean()) return fail("`IsDir` is not a boolean");
    const auto& text = path->get_ref<const std::string&>();
    if (text.size() > max_path_bytes) return fail(std::string(listing_too_large));
    return ListEntry{text, is_dir->get<bool>()};
}

// The output of "operations/list" decoded from its parse events: the same
// rules and texts as a decode of the tree, in the same order, but only the
// entries are kept (and none past the first fault or the entry cap).
class ListingDecoder final : public client::OutputSink {
public:
    // m_depth counts the open containers: 1 is inside the output object, 2 inside the list, 3
    // inside an entry. For {"list":[{"Path":"a","IsDir":false}]} the depth climbs to 3, the entry
    // is counted when it falls back to 2, and the list ends when it reaches 1. Anything deeper is
    // skipped.
    explicit ListingDecoder(const ListingLimits& limits) : m_limits(limits) {}

    void begin() override { reset_output(); }

    // Call once, after the parse, since it moves the entries out. The cap is tested before the
    // stored fault: with max_entries 2, three elements of which the first is broken give
    // listing_too_large.
    Result<ListOutput> finish() {
        const auto decode_failed = [](Failure cause) {
            return fail(std::move(cause).context("failed to decode rclone recursive listing"));
        };
        if (m_output != Shape::Object) return decode_failed(Failure("output is not an object"));
        if (m_list == Shape::Absent) return decode_failed(Failure("missing field `list`"));
        if (m_list != Shape::Array) return decode_failed(Failure("`list` is not an array"));
        if (m_count > m_limits.max_entries) return fail(std::string(listing_too_large));
        if (m_fault) {
            // Passed on without context, so that the text stays exactly listing_too_large.
            if (m_fault->message() == listing_too_large) return std::unexpected(std::move(*m_fault));
            return decode_failed(std::move(*m_fault));
        }
        return ListOutput{std::move(m_entries)};
    }

    bool null() override { return scalar(); }
    bool boolean(bool value) override {
        // A boolean counts only as the direct value of `IsDir`; under `Path` it goes through
        // scalar() and marks the field as a wrong type.
        if (in_entry_value() && m_key == Key::IsDir) {
            m_is_dir = value ? Field::True : Field::False;
            return true;
        }
        return scalar();
    }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (in_entry_value() && m_key == Key::Path) {
            m_path_state = Field::Text;
            // The limit is inclusive and counted in bytes. An overlong path is not copied, but its
            // state stays Text, so a missing or wrong `IsDir` is still reported first.
            m_path_too_long = value.size() > m_limits.max_path_bytes;
            if (m_path_too_long) {
                m_path.clear();
            } else {
                m_path = value;
            }
            return true;
        }
        return scalar();
    }
    bool start_object(std::size_t) override { return open(Container::Object); }
    bool start_array(std::size_t) override { return open(Container::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (m_depth == 1 && m_output == Shape::Object) {
            m_list_key = name == "list";
            // A repeated "list" key drops what the earlier one gave, so the last one wins, as it
            // does in a parsed tree.
            if (m_list_key) reset_list(Shape::Absent);
        } else if (m_depth == 3 && m_entry_open) {
            m_key = name == "Path" ? Key::Path : name == "IsDir" ? Key::IsDir : Key::Other;
        }
        return true;
    }

private:
    enum class Shape : std::uint8_t { Absent, Object, Array, Other };
    enum class Container : std::uint8_t { Object, Array };
    enum class Key : std::uint8_t { Path, IsDir, Other };
    enum class Field : std::uint8_t { Absent, Text, True, False, Other };

    // Clears the state of any earlier reply, so that one decoder can start over with begin().
    void reset_output() {
        m_output = Shape::Absent;
        m_depth = 0;
        m_list_key = false;
        m_list_depth_open = false;
        reset_list(Shape::Absent);
    }
    void reset_list(Shape shape) {
        m_list = shape;
        m_entries = {};
        m_count = 0;
        m_fault.reset();
        m_entry_open = false;
    }
    bool in_entry_value() const { return m_depth == 3 && m_entry_open; }

    // A value at the current depth that is not a container.
    bool scalar() {
        if (m_depth == 0) {
            m_output = Shape::Other;
        } else if (m_depth == 1 && m_output == Shape::Object && m_list_key) {
            reset_list(Shape::Other);
        } else if (m_depth == 2 && m_list == Shape::Array && m_list_depth_open) {
            count(std::optional<Failure>(Failure("entry is not an object")));
        } else if (in_entry_value()) {
            mark_other();
        }
        return true;
    }

    bool open(Container container) {
        const bool object = container == Container::Object;
        if (m_depth == 0) {
            m_output = object ? Shape::Object : Shape::Other;
        } else if (m_depth == 1 && m_output == Shape::Object && m_list_key) {
            reset_list(object ? Shape::Other : Shape::Array);
            // Set only while the elements of `list` itself are being read. Without it, the
            // elements of a later array, as in {"list":[],"other":[1]}, would be counted as
            // entries, since m_list stays Array.
            m_list_depth_open = !object;
        } else if (m_depth == 2 && m_list == Shape::Array && m_list_depth_open) {
            if (object) {
                // Each entry starts with no fields, so a missing field cannot be hidden by the
                // value from the entry before.
                m_entry_open = true;
                m_path.clear();
                m_path_state = Field::Absent;
                m_is_dir = Field::Absent;
                m_path_too_long = false;
                m_key = Key::Other;
            } else {
                // m_entry_open stays false here, so the contents of a nested array are skipped and
                // its end is not counted a second time.
                count(std::optional<Failure>(Failure("entry is not an object")));
            }
        } else if (in_entry_value()) {
            mark_other();
        }
        ++m_depth;
        return true;
    }

    bool close() {
        --m_depth;
        // The depth has already been lowered, so 2 means that the entry itself closed. Containers
        // nested inside it end at depth 3 or more.
        if (m_depth == 2 && m_entry_open) {
            m_entry_open = false;
            count(entry_fault());
        } else if (m_depth == 1 && m_list_depth_open && m_list == Shape::Array) {
            m_list_depth_open = false;
            m_list_key = false;
        }
        return true;
    }

    void mark_other() {
        if (m_key == Key::Path) m_path_state = Field::Other;
        if (m_key == Key::IsDir) m_is_dir = Field::Other;
    }

    // `Path` is judged before `IsDir` and the length comes last, as in decode_entry().
    std::optional<Failure> entry_fault() const {
        if (m_path_state == Field::Absent) return Failure("missing field `Path`");
        if (m_path_state != Field::Text) return Failure("`Path` is not a string");
        if (m_is_dir == Field::Absent) return Failure("missing field `IsDir`");
        if (m_is_dir != Field::True && m_is_dir != Field::False) return Failure("`IsDir` is not a boolean");
        if (m_path_too_long) return Failure(std::string(listing_too_large));
        return std::nullopt;
    }

    // One element of the list ended; kept only while the listing can still
    // succeed.
    void count(std::optional<Failure> fault) {
        // Broken elements count too, so the cap applies to the length of the whole list.
        ++m_count;
        // Only the first fault is kept, as a decode in list order would report it.
        if (fault && !m_fault) m_fault = std::move(fault);
        if (m_fault || m_count > m_limits.max_entries) {
            m_entries = {};
            return;
        }
        // Reached only without a fault, so m_is_dir is True or False here. The moved-from m_path
        // is cleared to give it a known state again.
        m_entries.push_back(ListEntry{std::move(m_path), m_is_dir == Field::True});
        m_path.clear();
    }

    ListingLimits m_limits;
    Shape m_output = Shape::Absent;
    Shape m_list = Shape::Absent;
    std::size_t m_depth = 0;
    bool m_list_key = false;
    bool m_list_depth_open = false;
    bool m_entry_open = false;
    Key m_key = Key::Other;
    Field m_path_state = Field::Absent;
    Field m_is_dir = Field::Absent;
    bool m_path_too_long = false;
    std::string m_path;
    std::vector<ListEntry> m_entries;
    std::size_t m_count = 0;
    std::optional<Failure> m_fault;
};

// Lets BC_TRY return a start error early while the job itself stays in `started`. An empty
// optional passes as success, and the callers turn it into their own cancelled answer.
Result<void> check_job_start(const Result<std::optional<client::AsyncJob>>& started) {
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace

Result<std::optional<ListOutput>> list(client::RcloneClient& rc, CancelSlot& cancel, const client::Body& fs,
                                       const std::filesystem::path& filter_file, bool retry_clean,
                                       const ListingLimits& limits) {
    const auto& filter = filter_file.native();
    // The path travels inside a JSON body, which can only carry valid UTF-8.
    if (!util::text::is_valid_utf8(filter)) return fail("rclone sync filters path is not valid UTF-8");
    // _async makes rclone answer with a job instead of holding the request open. The filter
    // applies to this call only, an empty remote lists from the root of fs, and leaving out MIME
    // types and times spares lookups whose results are not used.
    const client::Body body = {
        {"_async", true}, {"_filter", {{"FilterFrom", client::Body::array({filter})}}},
        {"fs", fs},       {"opt", {{"noMimeType", true}, {"noModTime", true}, {"recurse", true}}},
        {"remote", ""},
    };
    auto started = rc.start_operation(cancel, client::RcEndpoint::OperationsList, body);
    BC_TRY(check_job_start(started));
    if (!*started) return std::optional<ListOutput>{};
    ListingDecoder decoder(limits);
    // The decoder receives the output as it is parsed, so it must live until this wait returns.
    auto outcome = rc.wait_for_long_job(**started, cancel, &decoder);
    switch (outcome.kind) {
        case LongJobOutcome::Kind::Completed: {
            auto decoded = BC_TRY(decoder.finish());
            return std::optional<ListOutput>(std::move(decoded));
        }
        case LongJobOutcome::Kind::Cancelled: return std::optional<ListOutput>{};
        case LongJobOutcome::Kind::Unclean: return fail(client::marker(client::unclean_job_marker));
        case LongJobOutcome::Kind::Failed:
            // Size is tested before the failure class, so an oversized reply is never offered for
            // retry.
            if (outcome.reply_too_large) return fail(std::string(listing_too_large));
            // A Clean failure is retryable only if the caller asked for it; with retry_clean false
            // it ends in listing_attention.
            if (outcome.failure == JobFailureClass::Retryable ||
                (outcome.failure == JobFailureClass::Clean && retry_clean)) {
                return fail(client::marker(client::retryable_job_marker));
            }
            return fail(std::string(listing_attention));
    }
    return fail(std::string(listing_attention));
}

// The two optionals answer different questions: an empty outer one means cancelled, an empty inner
// one means that nothing exists at the path. Callers must test the outer one first.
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
            // A null item is a valid answer, so the outer optional is filled with an empty inner
            // one; Answer{} would report a cancellation.
            if (item->is_null()) return Answer(std::optional<ListEntry>{});
            // One entry: the reply cap bounds it.
            auto entry = decode_entry(*item, std::numeric_limits<std::size_t>::max());
            if (!entry) return fail(std::move(entry).error().context("failed to decode rclone path probe"));
            return Answer(std::optional<ListEntry>(std::move(*entry)));
        }
        case LongJobOutcome::Kind::Cancelled: return Answer{};
        case LongJobOutcome::Kind::Unclean: return fail(client::marker(client::unclean_job_marker));
        case LongJobOutcome::Kind::Failed:
            // Unlike list(), every class but Attention is retryable here, Clean included, with no
            // flag to choose.
            if (outcome.failure == JobFailureClass::Attention) return fail(std::string(probe_attention));
            return fail(client::marker(client::retryable_job_marker));
    }
    return fail(std::string(probe_attention));
}

}  // namespace bc::plugins::rclone::file_sync
