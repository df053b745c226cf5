/*
 * Builds a logger that writes each accepted record as one line to a file and, if switched on, to
 * standard output. build_logger makes the folder, opens the file, reads its size and hands both
 * descriptor and size to OutputLogger, which closes the descriptor when destroyed. A log call
 * filters and formats without the lock, then takes it to restart the file if the line would pass
 * the limit and to write the line.
 */
#include "lib/logging/log_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

#include "util/text.hpp"

namespace bc::logging {
namespace {

namespace paths = plugins::browser::paths;

// Collects digits from the last to the first and appends them reversed, padded with zeros: 5 at
// width 2 gives 05. A longer number is not cut, and a minus sign does not count towards the width.
void output_logger_append_digits(std::string& out, long value, int width) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negated as unsigned because the smallest long has no positive counterpart.
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) out.push_back('-');
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
}

// Writes all of `data`; returns the bytes written before any error.
std::size_t output_logger_write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // A signal came before any byte was written, so the same part is tried again.
            if (errno == EINTR) continue;
            break;
        }
        // Without this a write that takes nothing would loop forever.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string output_logger_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The run's outputs behind one lock. Filters are fixed at construction; the
// file descriptor and its size count are owned by whichever thread holds
// m_mutex.
class OutputLogger final : public log::Logger {
public:
    OutputLogger(const LogOutputConfig& config, const OutputOptions& options, int file_fd, std::uint64_t file_size)
        : m_level(config.level), m_target_levels(config.target_levels), m_max_file_size(config.max_file_size),
          m_stdout(config.stdout_output == StdoutOutput::On), m_now(options.now), m_stdout_fd(options.stdout_fd),
          m_file_fd(file_fd), m_file_size(file_size) {}

    ~OutputLogger() override {
        if (m_file_fd >= 0) ::close(m_file_fd);
    }

    // A copy would close the same descriptor a second time.
    OutputLogger(const OutputLogger&) = delete;
    OutputLogger& operator=(const OutputLogger&) = delete;

    bool enabled(log::Level level, std::string_view target) const override {
        // Levels grow with detail and Off is the lowest, so without the first test a record marked
        // Off would pass every filter.
        return level != log::Level::Off && level <= level_for(target);
    }

    void log(const log::Record& record) override {
        if (!enabled(record.level, record.target)) return;
        const auto now = m_now ? m_now() : std::chrono::system_clock::now();
        // Formatted before the lock to keep it short, so lines of different threads may land
        // slightly out of time order.
        std::string line = format_record_line(now, record);
        line.push_back('\n');

        // Held over both writes, so lines never mix and both outputs get them in the same order.
        std::lock_guard lock(m_mutex);
        if (m_file_fd >= 0) {
            // The file keeps only what was written since its last restart.
            if (m_file_size > 0 && m_file_size + line.size() > m_max_file_size && ::ftruncate(m_file_fd, 0) == 0) {
                // Reset only after the file was really emptied. If ftruncate fails, the count
                // stays and the line is appended past the limit.
                m_file_size = 0;
            }
            // Counts the bytes that were written, not the line length, so the count follows the
            // file after a partial write.
            m_file_size += output_logger_write_all(m_file_fd, line);
        }
        if (m_stdout) {
            // Write errors of standard output are ignored.
            (void)output_logger_write_all(m_stdout_fd, line);
        }
    }

    // Every record is written through unbuffered; nothing is held back.
    void flush() override {}

private:
    // The longest matching target wins: with levels for a and a::b, the target a::b::c takes that
    // of a::b. Without a match the overall level applies.
    log::Level level_for(std::string_view target) const {
        const TargetLevel* best = nullptr;
        for (const auto& t : m_target_levels) {
            if (target_matches(target, t.target) && (best == nullptr || t.target.size() > best->target.size())) {
                best = &t;
            }
        }
        return best != nullptr ? best->level : m_level;
    }

    const log::Level m_level;
    const std::vector<TargetLevel> m_target_levels;
    const std::uint64_t m_max_file_size;
    const bool m_stdout;
    const std::function<std::chrono::system_clock::time_point()> m_now;
    const int m_stdout_fd;

    std::mutex m_mutex;
    int m_file_fd;
    std::uint64_t m_file_size;
};

}  // namespace

std::string format_record_line(std::chrono::system_clock::time_point now, const log::Record& record) {
    // Rounds down also before 1970, where a plain cast would round towards zero.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    // Filled by gmtime_r rather than gmtime, whose shared buffer would clash when threads format
    // at once.
    std::tm utc{};
    ::gmtime_r(&t, &utc);

    std::string line;
    // Only a first guess at the size; escaping can make the line longer.
    line.reserve(40 + std::min(record.target.size(), max_log_target_bytes) +
                 std::min(record.message.size(), max_log_message_bytes));
    line.push_back('[');
    output_logger_append_digits(line, static_cast<long>(utc.tm_year) + 1900, 4);
    line.push_back('-');
    output_logger_append_digits(line, utc.tm_mon + 1, 2);
    line.push_back('-');
    output_logger_append_digits(line, utc.tm_mday, 2);
    line += "][";
    output_logger_append_digits(line, utc.tm_hour, 2);
    line.push_back(':');
    output_logger_append_digits(line, utc.tm_min, 2);
    line.push_back(':');
    output_logger_append_digits(line, utc.tm_sec, 2);
    line += "][";
    util::text::append_log_excerpt(line, record.target, max_log_target_bytes);
    line += "][";
    line += log::level_label(record.level);
    line += "] ";
    util::text::append_log_excerpt(line, record.message, max_log_message_bytes);
    return line;
}

Result<std::shared_ptr<log::Logger>> build_logger(const LogOutputConfig& config, const OutputOptions& options) {
    // A path that could not be resolved earlier is reported here, before anything is created.
    if (!config.file_path) return fail(config.file_path.error());
    const std::filesystem::path& path = *config.file_path;

    if (path.has_parent_path()) {
        if (auto created = paths::create_private_folders(path.parent_path()); !created) {
            return fail("failed to create log folder {}: {}", paths::quoted_path(path.parent_path()),
                        created.error().message());
        }
    }
    // Only the user may read the run's records.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail("failed to open log file {}: {}", paths::quoted_path(path), output_logger_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail("failed to open log file {}: {}", paths::quoted_path(path), output_logger_error_text(error));
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A file of a run that started in the same second is continued unless full.
    if (size >= config.max_file_size && ::ftruncate(fd, 0) == 0) size = 0;

    // From here on the logger owns the descriptor.
    return std::shared_ptr<log::Logger>(std::make_shared<OutputLogger>(config, options, fd, size));
}

}  // namespace bc::logging
