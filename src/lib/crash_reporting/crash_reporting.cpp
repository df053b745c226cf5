/*
 * Keeps a small set of named values ready to be written out when the process dies from a signal.
 * Ordinary threads change the values under a mutex, and each change is formatted into a spare
 * static buffer and then published through an atomic index. The crash path takes no lock: it
 * checks that the path is ready, claims the write with a compare-and-swap, writes a hand-made head
 * and appends the published buffer. init() has to run first, because keys set before it are
 * dropped. Reading a file back goes through the JSON record descriptions instead.
 */
#include "lib/crash_reporting/crash_reporting.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "context/identity.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/locale/locale.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"

namespace bc::crash_reporting {

// The field order here is the key order in the file. A key that was never set is left out, while
// one set to an empty string is still written as "".
constexpr auto json_record(json::Tag<CrashKeys>) {
    using namespace bc::json;
    return record<CrashKeys>("CrashKeys", Unknown::Ignore,
                             field("app_version", &CrashKeys::app_version).omit_if_absent(),
                             field("cef_dist", &CrashKeys::cef_dist).omit_if_absent(),
                             field("cef_dist_sha", &CrashKeys::cef_dist_sha).omit_if_absent(),
                             field("locale", &CrashKeys::locale).omit_if_absent(),
                             field("session_log", &CrashKeys::session_log).omit_if_absent(),
                             field("exit_phase", &CrashKeys::exit_phase).omit_if_absent(),
                             field("last_panic", &CrashKeys::last_panic).omit_if_absent(),
                             field("sentry", &CrashKeys::sentry).omit_if_absent());
}

// Used for reading only. write_crash_file() spells out "signal" and "keys" by hand, so the names
// and the nesting must be changed in both places.
constexpr auto json_record(json::Tag<CrashFile>) {
    using namespace bc::json;
    return record<CrashFile>("CrashFile", Unknown::Ignore, field("signal", &CrashFile::signal),
                             field("keys", &CrashFile::keys));
}

std::atomic<bool> ENABLED{false};

namespace {

constexpr std::string_view crash_reporting_disabled_text =
    "[crash_reporting] disabled: crash_reporter.cfg was not picked up or this CEF build ships "
    "without crashpad";

// Worst case per value: every byte written as a six-character escape.
constexpr std::size_t crash_reporting_doc_capacity = 8 * (max_value_bytes * 6 + 32) + 64;

// The handler's view: a path and the "keys" part of the document, double
// buffered so that a writer never changes the buffer being published.
struct CrashReportingSignalView {
    // Null-terminated for open(2), so the longest usable path is 4095 bytes.
    std::array<char, 4096> path{};
    // The handler's gate: while it is false, neither the path nor the documents are read.
    std::atomic<bool> path_ready{false};
    std::array<std::array<char, crash_reporting_doc_capacity>, 2> docs{};
    // Bytes in use in the buffer of the same index; the buffers carry no terminator.
    std::array<std::atomic<std::size_t>, 2> lengths{};
    std::atomic<int> published{0};
    // 0 not written, 1 being written, 2 written.
    std::atomic<int> write_state{0};
};

CrashReportingSignalView g_view;

// Owned by the writers of set_key, under g_keys_mutex.
std::mutex g_keys_mutex;
CrashKeys g_keys;
std::filesystem::path g_crash_file;

// Maps a key name to the member that stores it, so "locale" gives &CrashKeys::locale. An
// undeclared name gives null, which set_key() takes as nothing to do.
std::optional<std::string> CrashKeys::*crash_reporting_slot(std::string_view key) {
    static constexpr std::pair<std::string_view, std::optional<std::string> CrashKeys::*> slots[] = {
        {"app_version", &CrashKeys::app_version},   {"cef_dist", &CrashKeys::cef_dist},
        {"cef_dist_sha", &CrashKeys::cef_dist_sha}, {"locale", &CrashKeys::locale},
        {"session_log", &CrashKeys::session_log},   {"exit_phase", &CrashKeys::exit_phase},
        {"last_panic", &CrashKeys::last_panic},     {"sentry", &CrashKeys::sentry},
    };
    for (const auto& [name, member] : slots) {
        if (name == key) return member;
    }
    return nullptr;
}

std::string_view crash_reporting_truncate(std::string_view text) {
    if (text.size() <= max_value_bytes) return text;
    // text[cut] is the first byte dropped, and it exists because the text is longer than the
    // limit. With 2047 ASCII bytes and a two-byte character, text[2048] is a continuation byte, so
    // the cut moves back to 2047.
    std::size_t cut = max_value_bytes;
    // Step back over continuation bytes (10xxxxxx) so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Formats the keys into the spare buffer and publishes it. Caller holds
// g_keys_mutex.
void crash_reporting_publish_locked() {
    // Starts without the outer opening brace, because the signal number that precedes "keys" is
    // known only at the crash. The added "}" closes that outer object.
    const std::string doc = "\"keys\":" + json::dump(json::write(g_keys)) + "}\n";
    // The index flips between 0 and 1. A relaxed load is enough, as published is changed only
    // here, under the mutex.
    const int spare = 1 - g_view.published.load(std::memory_order_relaxed);
    auto& buffer = g_view.docs[static_cast<std::size_t>(spare)];
    // Cannot overflow: values are bounded and the capacity allows for the
    // longest escaping. Keep the last good document if it ever would.
    if (doc.size() > buffer.size()) return;
    std::memcpy(buffer.data(), doc.data(), doc.size());
    // The bytes and the length go in before the index, so whoever loads the new index with acquire
    // also sees the document that belongs to it.
    g_view.lengths[static_cast<std::size_t>(spare)].store(doc.size(), std::memory_order_release);
    g_view.published.store(spare, std::memory_order_release);
}

void crash_reporting_write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // An interrupted call wrote nothing and is repeated. Another error gives up on the
            // rest, since a dying process has nobody to report it to.
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void init(std::string_view exit_phase_name) {
    Settings settings;
    if (auto logs = plugins::browser::paths::logs_path()) {
        // Left empty without a logs folder, which makes the other overload turn crash reporting
        // off.
        settings.crash_folder = *logs / "crash";
    }
    settings.session_timestamp = plugins::browser::paths::session_log_timestamp();
    settings.locale = plugins::locale::app_locale();
    init(exit_phase_name, settings);
}

void init(std::string_view exit_phase_name, const Settings& settings) {
    if (settings.crash_folder.empty() || !plugins::browser::paths::create_private_folders(settings.crash_folder)) {
        log::write(log::Level::Warn, log_target, crash_reporting_disabled_text);
        return;
    }
    const std::filesystem::path file = settings.crash_folder / ("crash_" + settings.session_timestamp + ".json");
    const std::string& file_text = file.native();
    // Equality is refused too, because the terminating null needs a byte: 4095 bytes fit, 4096 do
    // not.
    if (file_text.size() >= g_view.path.size()) {
        log::write(log::Level::Warn, log_target, crash_reporting_disabled_text);
        return;
    }
    {
        std::lock_guard lock(g_keys_mutex);
        g_crash_file = file;
        // Closed before the path bytes change, so a handler that starts during the copy skips the
        // file.
        g_view.path_ready.store(false, std::memory_order_release);
        std::memcpy(g_view.path.data(), file_text.c_str(), file_text.size() + 1);
    }
    // Has to come before the keys, as set_key() returns at once while this is false. A crash
    // between here and the end of the keys still writes nothing, because path_ready is not yet
    // set.
    ENABLED.store(true, std::memory_order_release);
    set_key("app_version", context::app_version);
    set_key("cef_dist", engine_description);
    set_key("cef_dist_sha", "");
    set_key("locale", types::locale::chromium_locale(settings.locale));
    set_key("session_log", settings.session_timestamp);
    set_key("exit_phase", exit_phase_name);
    // Only now is there a whole document for the handler to write.
    g_view.path_ready.store(true, std::memory_order_release);
    log::info(log_target, "[crash_reporting] enabled for {}", context::app_version);
}

void set_key(std::string_view key, std::string_view value) {
    if (!ENABLED.load(std::memory_order_acquire)) return;
    const auto member = crash_reporting_slot(key);
    if (member == nullptr) return;
    std::lock_guard lock(g_keys_mutex);
    try {
        // Cut before it is stored, so current_keys() and the crash file show the same bounded
        // text.
        g_keys.*member = std::string(crash_reporting_truncate(value));
        crash_reporting_publish_locked();
    } catch (const std::exception&) {
        // Out of memory: the key keeps its previous value.
    }
}

CrashKeys current_keys() {
    std::lock_guard lock(g_keys_mutex);
    return g_keys;
}

std::optional<std::filesystem::path> crash_file_path() {
    std::lock_guard lock(g_keys_mutex);
    // init() fills g_crash_file under this mutex before it sets ENABLED, so a true value here
    // means that the path is set.
    if (!ENABLED.load(std::memory_order_acquire)) return std::nullopt;
    return g_crash_file;
}

void write_crash_file(int signal) noexcept {
    if (!g_view.path_ready.load(std::memory_order_acquire)) return;
    int expected = 0;
    // Only the caller that moves the state from 0 to 1 writes. The state does not return to 0 in
    // normal running, so a process writes at most one crash file.
    if (!g_view.write_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        // Another thread crashed first: give it time to finish the file
        // before this thread's signal ends the process.
        const timespec pause{0, 10'000'000};
        // 200 rounds of 10 ms make the limit of about 2 s; the loop ends early once the state is
        // 2.
        for (int i = 0; i < 200 && g_view.write_state.load(std::memory_order_acquire) == 1; ++i) {
            nanosleep(&pause, nullptr);
        }
        return;
    }
    // Readable by the owner only, and an older file of the same name is emptied first.
    const int fd = ::open(g_view.path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // {"signal":<n>, then the published "keys":{...}}
        char head[32] = "{\"signal\":";
        // The head has 10 characters; up to 10 digits and the comma bring it to 21 of the 32
        // bytes.
        std::size_t size = std::strlen(head);
        char digits[12];
        std::size_t count = 0;
        unsigned value = signal < 0 ? 0u : static_cast<unsigned>(signal);
        // Digits come out lowest first and are copied back in reverse: 15 is stored as '5', '1'
        // and written as "15". The do-while makes 0 come out as "0", and a negative signal is
        // written as 0 as well.
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < sizeof digits);
        while (count > 0) head[size++] = digits[--count];
        head[size++] = ',';
        crash_reporting_write_all(fd, head, size);
        const int index = g_view.published.load(std::memory_order_acquire);
        const std::size_t length = g_view.lengths[static_cast<std::size_t>(index)].load(std::memory_order_acquire);
        crash_reporting_write_all(fd, g_view.docs[static_cast<std::size_t>(index)].data(), length);
        ::close(fd);
    }
    // Set even when the file could not be opened, so that waiting threads are released.
    g_view.write_state.store(2, std::memory_order_release);
}

Result<CrashFile> read_crash_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("failed to read crash file {}", plugins::browser::paths::quoted_path(path));
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A parse failure is given the same leading text as a file that cannot be opened.
    return json::read_text<CrashFile>(text).context(
        fmt::format("failed to read crash file {}", plugins::browser::paths::quoted_path(path)));
}

namespace testing {

void reset() {
    std::lock_guard lock(g_keys_mutex);
    ENABLED.store(false, std::memory_order_release);
    g_view.path_ready.store(false, std::memory_order_release);
    g_view.write_state.store(0, std::memory_order_release);
    // Both lengths are cleared, so the published index can stay as it is: either buffer now counts
    // as empty.
    g_view.lengths[0].store(0, std::memory_order_release);
    g_view.lengths[1].store(0, std::memory_order_release);
    g_keys = CrashKeys{};
    g_crash_file.clear();
}

}  // namespace testing
}  // namespace bc::crash_reporting
