/*
 * Answers requests for an app's icons from three layers: a map in memory, a manifest on disk, and
 * a generator run when neither has an answer. A request loads the manifest once, looks in memory
 * and then in the manifest, and on a miss takes a lock for that app and looks again before
 * generating. Successes and failures are both committed to the manifest, so a recent failure is
 * answered without another attempt. File checks, generation and manifest writes run without the
 * state mutex, so entries are looked up afresh after it is retaken.
 */
#include "plugins/files/get_icon_for_file/cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/os/fs/fs.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::files::get_icon_for_file {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view icon_log_target = "bc::plugins::files::get_icon_for_file::icon_cache::cache";
constexpr std::uint64_t icon_revalidate_ms = 30'000;
// One millisecond short of 24 hours and compared with <=, so a failure is tried again once exactly
// 24 hours have passed.
constexpr std::uint64_t icon_failure_window_ms = 86'399'999;

// Icons already checked against their source, with the source's time and size at that point. Until
// validated_at_ms is icon_revalidate_ms old they are returned without touching the file system.
struct MemoryIconEntry {
    std::optional<std::uint64_t> source_modified_ms;
    std::optional<std::uint64_t> source_size;
    std::vector<Icon> icons;
    std::uint64_t validated_at_ms = 0;
};

// The mutex guards every other field. It is not recursive, so no function that takes it may be
// called while it is held.
struct IconCacheState {
    std::mutex mutex;
    IconManifest manifest;
    std::map<std::string, MemoryIconEntry, std::less<>> memory;
    bool manifest_loaded = false;
    testing::Generator generator;
};

// The wall clock of the cache, replaceable by tests; its own lock, so that
// it can be read under the state mutex.
struct IconClock {
    std::mutex mutex;
    std::function<std::uint64_t()> now_ms;
};

IconClock& icon_clock() {
    static IconClock* const clock = new IconClock();
    return *clock;
}

IconCacheState& icon_state() {
    static IconCacheState* const state = new IconCacheState();  // lives until exit
    return *state;
}

// Taken before the state mutex, never after it, and held through the disk write.
std::mutex& icon_manifest_write_lock() {
    static std::mutex* const lock = new std::mutex();
    return *lock;
}

// One mutex per app key being generated. The map holds weak pointers, so a mutex lives only as
// long as some request holds it.
struct InFlight {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks;
};

InFlight& icon_in_flight() {
    static InFlight* const in_flight = new InFlight();
    return *in_flight;
}

std::atomic<std::size_t> g_icon_generations{0};

// Some callers hold the state mutex here, so a replacement clock must not call back into this
// cache.
std::uint64_t icon_now_ms() {
    std::function<std::uint64_t()> clock;
    {
        std::lock_guard lock(icon_clock().mutex);
        clock = icon_clock().now_ms;
    }
    if (clock) return clock();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Gives 0 when the clock was set back: now 1000 and then 5000 would otherwise wrap round to a huge
// age and expire the entry at once.
std::uint64_t icon_elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::shared_ptr<std::mutex> lock_for_app_key(const std::string& key) {
    InFlight& in_flight = icon_in_flight();
    std::lock_guard lock(in_flight.mutex);
    if (auto it = in_flight.locks.find(key); it != in_flight.locks.end()) {
        if (auto alive = it->second.lock()) return alive;
    }
    // Keys whose requests have all ended are swept out only when a new mutex is made, which keeps
    // the map from growing with every app seen.
    std::erase_if(in_flight.locks, [](const auto& item) { return item.second.expired(); });
    auto fresh = std::make_shared<std::mutex>();
    in_flight.locks[key] = fresh;
    return fresh;
}

std::expected<void, types::error::Error> ensure_manifest_loaded() {
    IconCacheState& state = icon_state();
    {
        std::lock_guard lock(state.mutex);
        if (state.manifest_loaded) return {};
    }
    log::debug(icon_log_target, "[ensure_manifest_loaded] start");
    // An error here leaves manifest_loaded false, so the next request tries again.
    auto folder = BC_TRY(icon_dir());
    IconManifest loaded = load_manifest_from_disk(folder / "manifest.json");
    {
        std::lock_guard lock(state.mutex);
        // Two threads may both have read the file. Only the first stores its copy; a second store
        // would drop entries committed in between.
        if (!state.manifest_loaded) {
            state.manifest = std::move(loaded);
            state.memory.clear();
            state.manifest_loaded = true;
        }
    }
    log::debug(icon_log_target, "[ensure_manifest_loaded] finished");
    return {};
}

// Says that nothing is known and generation may go on, unlike a remembered error, which ends the
// request.
struct IconMiss {};
using Lookup = std::variant<IconMiss, std::vector<Icon>, types::error::Error>;

Lookup lookup_cached_icons(const stdfs::path& folder, std::string_view app_path, const std::string& key) {
    const std::uint64_t now = icon_now_ms();
    IconCacheState& state = icon_state();
    {
        std::unique_lock lock(state.mutex);
        if (auto it = state.memory.find(key); it != state.memory.end()) {
            if (icon_elapsed(now, it->second.validated_at_ms) < icon_revalidate_ms) {
                log::debug(icon_log_target, "[icon_cache_memory_hit] app_key={}", key);
                return it->second.icons;
            }
            const auto recorded_ms = it->second.source_modified_ms;
            const auto recorded_size = it->second.source_size;
            // Reading the source's metadata may block on the disk, so other apps' lookups are let
            // through meanwhile.
            lock.unlock();
            const auto current = source_metadata(app_path);
            lock.lock();
            // The old iterator may be gone by now. The result of the check applies only if the
            // entry still carries the fingerprint that was checked; a newer one is left alone and
            // the manifest is asked.
            auto again = state.memory.find(key);
            if (again != state.memory.end() && again->second.source_modified_ms == recorded_ms &&
                again->second.source_size == recorded_size) {
                if (fingerprint_matches(recorded_ms, recorded_size, current)) {
                    // Starts a new 30-second span, counted from the beginning of this lookup.
                    again->second.validated_at_ms = now;
                    log::debug(icon_log_target, "[icon_cache_memory_hit] app_key={}", key);
                    return again->second.icons;
                }
                state.memory.erase(again);
            }
        }
    }
    // A copy, since the checks below read files without the lock while another thread may change
    // the manifest.
    std::optional<IconManifestEntry> entry;
    {
        std::lock_guard lock(state.mutex);
        if (auto it = state.manifest.entries.find(key); it != state.manifest.entries.end()) entry = it->second;
    }
    if (!entry) {
        log::debug(icon_log_target, "[icon_cache_miss] no manifest entry, app_key={}", key);
        return IconMiss{};
    }
    if (auto icons = validate_ready_entry(*entry, key, folder, app_path)) {
        log::debug(icon_log_target, "[manifest_hit] app_key={}", key);
        std::lock_guard lock(state.mutex);
        state.memory[key] = MemoryIconEntry{entry->source_modified_ms, entry->source_size, *icons, icon_now_ms()};
        return std::move(*icons);
    }
    if (entry->status == IconManifestStatus::Failed && entry->last_error) {
        const auto current = source_metadata(app_path);
        // The second case is a source that had neither time nor size when it failed and still has
        // no metadata: nothing has changed, so the failure stands.
        const bool same_source = fingerprint_matches(entry->source_modified_ms, entry->source_size, current) ||
                                 (!current && !entry->source_modified_ms && !entry->source_size);
        if (same_source && icon_elapsed(icon_now_ms(), entry->last_error->attempted_at_ms) <= icon_failure_window_ms) {
            return types::error::Error{entry->last_error->code, entry->last_error->message};
        }
    }
    return IconMiss{};
}

std::expected<void, types::error::Error> commit_manifest_entry(const std::string& key, IconManifestEntry entry) {
    auto folder = BC_TRY(icon_dir());
    IconCacheState& state = icon_state();
    // Snapshot and write form one step under this lock. Without it, a thread with an older
    // snapshot could write last and lose another app's entry from the file.
    std::lock_guard write_lock(icon_manifest_write_lock());
    std::string bytes;
    {
        std::lock_guard lock(state.mutex);
        if (entry.status == IconManifestStatus::Failed) {
            // With no memory entry the next lookup reaches the manifest, where the failure and its
            // time are kept.
            state.memory.erase(key);
        } else {
            state.memory[key] =
                MemoryIconEntry{entry.source_modified_ms, entry.source_size, entry.icons, icon_now_ms()};
        }
        // The entry is moved from here, so the memory entry above has to copy its fields first.
        // Memory and manifest stay updated even if the write below fails.
        state.manifest.entries.insert_or_assign(key, std::move(entry));
        auto serialized = BC_TRY(serialize_manifest(state.manifest));
        bytes = std::move(serialized);
    }
    return write_manifest_bytes(folder / "manifest.json", bytes);
}

// Deletes the app's PNG files that are not among `icons`. The underscore after the key keeps apps
// apart: key "ab" matches "ab_32.png" but not "abc_32.png".
void remove_superseded_icon_files(const stdfs::path& folder, const std::string& key, const std::vector<Icon>& icons) {
    auto reader = platform::os::fs::DirReader::open(folder.native());
    if (!reader) return;
    std::vector<std::string> keep;
    for (const auto& icon : icons) keep.push_back(stdfs::path(icon.path).filename().string());
    while (true) {
        auto next = reader->next();
        // The end of the folder and a read error both stop the sweep; whatever is left stays in
        // place.
        if (!next || !next->has_value()) break;
        const std::string& name = (**next).name;
        if (!util::text::is_valid_utf8(name) || !name.starts_with(key + "_") || !name.ends_with(".png")) continue;
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        platform::os::fs::before_mutation("unlink", name);
        (void)::unlinkat(reader->fd(), name.c_str(), 0);  // failures are ignored
    }
}

}  // namespace

IconResult generate_icons_for_app(const stdfs::path&, std::string_view, std::string_view) {
    return std::unexpected(types::error::Error{300, "Not Supported yet"});
}

std::expected<std::string, types::error::Error> get_app_for_path(std::string_view) {
    return std::unexpected(types::error::Error{300, "Not Supported yet"});
}

IconResult get_or_create_icon_for_file(std::string_view path) {
    auto app = BC_TRY(get_app_for_path(path));
    return get_or_create_icon_for_app(app);
}

IconResult get_or_create_icon_for_app(std::string_view app_path) {
    BC_TRY(ensure_manifest_loaded());
    auto folder = BC_TRY(icon_dir());
    const std::string key = app_key_for_path(app_path);
    const auto answer = [](Lookup found) -> std::optional<IconResult> {
        if (auto* icons = std::get_if<std::vector<Icon>>(&found)) return IconResult(std::move(*icons));
        if (auto* error = std::get_if<types::error::Error>(&found)) return IconResult(std::unexpected(*error));
        return std::nullopt;
    };
    if (auto hit = answer(lookup_cached_icons(folder, app_path, key))) return std::move(*hit);
    // Declared before the guard, so the guard unlocks before this pointer can release the mutex.
    auto key_lock = lock_for_app_key(key);
    log::debug(icon_log_target, "[icon_generation_wait_in_flight] app_key={}", key);
    std::lock_guard generation(*key_lock);
    // A request that waited finds here what the one before it committed, icons or failure, so
    // several requests for one app normally generate once.
    if (auto hit = answer(lookup_cached_icons(folder, app_path, key))) return std::move(*hit);
    // An invalid path returns here, before anything is generated or recorded as a failure.
    BC_TRY(validate_app_path(app_path));
    log::debug(icon_log_target, "[icon_generation_generate] app_key={}", key);
    testing::Generator generator;
    {
        IconCacheState& state = icon_state();
        std::lock_guard lock(state.mutex);
        generator = state.generator;
    }
    g_icon_generations.fetch_add(1);
    IconResult generated = generator ? generator(folder, app_path, key) : generate_icons_for_app(folder, app_path, key);
    if (generated) {
        // A failed commit is only logged: the icons exist and the caller still gets them.
        if (auto committed = commit_manifest_entry(key, ready_entry(app_path, *generated)); !committed) {
            log::warn(icon_log_target, "[manifest_commit] ready commit failed: {}",
                      types::error::debug_string(committed.error()));
        }
        remove_superseded_icon_files(folder, key, *generated);
        return generated;
    }
    log::debug(icon_log_target, "[icon_generation_generate] failed, app_key={}: {}", key,
               types::error::debug_string(generated.error()));
    if (auto committed = commit_manifest_entry(key, failed_entry(app_path, generated.error(), icon_now_ms()));
        !committed) {
        log::warn(icon_log_target, "[manifest_commit] failed entry commit failed: {}",
                  types::error::debug_string(committed.error()));
    }
    return generated;
}

// Fills memory from manifest entries that still validate and returns how many did. It generates
// nothing: a path without an entry is skipped, and a failed load gives 0.
std::size_t warm_icon_cache(const std::vector<std::string>& app_paths) {
    log::debug(icon_log_target, "[warm_icon_cache] start");
    if (auto loaded = ensure_manifest_loaded(); !loaded) {
        log::warn(icon_log_target, "[warm_icon_cache] manifest load failed: {}",
                  types::error::debug_string(loaded.error()));
        return 0;
    }
    auto folder = icon_dir();
    if (!folder) {
        log::warn(icon_log_target, "[warm_icon_cache] icon dir failed: {}", types::error::debug_string(folder.error()));
        return 0;
    }
    IconCacheState& state = icon_state();
    std::size_t warmed = 0;
    for (const auto& path : app_paths) {
        const std::string key = app_key_for_path(path);
        std::optional<IconManifestEntry> entry;
        {
            std::lock_guard lock(state.mutex);
            if (auto it = state.manifest.entries.find(key); it != state.manifest.entries.end()) entry = it->second;
        }
        if (!entry) continue;
        if (auto icons = validate_ready_entry(*entry, key, *folder, path)) {
            std::lock_guard lock(state.mutex);
            state.memory[key] =
                MemoryIconEntry{entry->source_modified_ms, entry->source_size, std::move(*icons), icon_now_ms()};
            ++warmed;
        }
    }
    log::debug(icon_log_target, "[warm_icon_cache] finished, warmed={}", warmed);
    return warmed;
}

namespace testing {

void reset(Generator generator, std::function<std::uint64_t()> now_ms) {
    IconCacheState& state = icon_state();
    std::lock_guard lock(state.mutex);
    state.manifest = IconManifest{};
    state.memory.clear();
    state.manifest_loaded = false;
    state.generator = std::move(generator);
    // State mutex first, then the clock's, the same order as when a commit reads the time.
    std::lock_guard clock_lock(icon_clock().mutex);
    icon_clock().now_ms = std::move(now_ms);
    g_icon_generations.store(0);
}

std::size_t generations() { return g_icon_generations.load(); }

}  // namespace testing

}  // namespace bc::plugins::files::get_icon_for_file
