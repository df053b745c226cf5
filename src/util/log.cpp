/*
 * Filters log records by a process-wide level and hands the ones that pass to a single installed
 * logger. A record first meets the atomic level, then the logger's own filter, and only then is
 * its text formatted and logged. Installing and replacing share a mutex, while logging reads two
 * atomics and takes no lock here.
 */
#include "util/log.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace bc::log {
namespace {

// Zero is Level::Off, so even an installed logger receives nothing through enabled until
// set_max_level is called.
std::atomic<std::uint8_t> g_max_level{0};
std::atomic<Logger*> g_logger{nullptr};
// Keeps the installed logger alive for the rest of the process.
std::shared_ptr<Logger> g_logger_owner;
std::mutex g_install_mutex;

// Indexed by the numeric value of Level, so the order must match the enum. The names stay lower
// case because parse_level folds only its input.
constexpr std::array<std::string_view, 6> level_names{"off", "error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 6> level_labels{"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

}  // namespace

std::string_view level_name(Level level) { return level_names[static_cast<std::size_t>(level)]; }

std::string_view level_label(Level level) { return level_labels[static_cast<std::size_t>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
    for (std::size_t i = 0; i < level_names.size(); ++i) {
        const auto name = level_names[i];
        if (name.size() != text.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            // Folding by hand keeps the match independent of the locale: "WaRN" matches index 2
            // and gives Level::Warn.
            char c = text[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == name[k];
        }
        if (same) return static_cast<Level>(i);
    }
    return std::nullopt;
}

Result<void> install_logger(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(g_install_mutex);
    if (g_logger.load(std::memory_order_acquire) != nullptr) {
        return fail("a process logger is already installed");
    }
    // The owner is set before the raw pointer is published, so a thread that loads the pointer
    // finds a fully built, owned logger.
    g_logger_owner = std::move(logger);
    g_logger.store(g_logger_owner.get(), std::memory_order_release);
    return {};
}

void set_max_level(Level level) { g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_release); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_acquire)); }

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
    // The cheap level test comes first and spares most dropped records the virtual call. Off is
    // refused explicitly because its value 0 would pass any maximum.
    if (level == Level::Off || static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) {
        return false;
    }
    Logger* l = logger();
    return l != nullptr && l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    logger()->log(Record{level, target, message});
}

// Does not check the level again; the header's templates call enabled before they get here.
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    Logger* l = logger();
    if (l == nullptr) return;
    std::string message;
    try {
        message = fmt::vformat(format, args);
    } catch (const std::exception& e) {
        // A failed format becomes the message itself, so a bad log call still leaves a trace
        // instead of throwing into its caller.
        message = std::string("<log format error: ") + e.what() + ">";
    }
    l->log(Record{level, target, message});
}

namespace testing {

void replace_logger(std::shared_ptr<Logger> logger, Level max_level) {
    std::lock_guard lock(g_install_mutex);
    // The old logger stays alive: other threads may still hold its pointer.
    static std::vector<std::shared_ptr<Logger>> retired;
    if (g_logger_owner) retired.push_back(g_logger_owner);
    g_logger_owner = std::move(logger);
    g_logger.store(g_logger_owner.get(), std::memory_order_release);
    set_max_level(max_level);
}

}  // namespace testing
}  // namespace bc::log
