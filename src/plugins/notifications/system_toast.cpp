#include "plugins/notifications/system_toast.hpp"

#include <openssl/sha.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/os/notifications/toast_backend.hpp"
#include "plugins/active_context_value/value.hpp"
#include "plugins/notifications/avatar.hpp"
#include "plugins/notifications/services.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::notifications::system_toast {
namespace {

namespace os = platform::os::notifications;

constexpr std::string_view ellipsis = "...";

std::string_view without_trailing_white_space(std::string_view text) {
    const std::string_view trimmed = util::text::trim(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

namespace toast_work {

// A withdrawal may overtake the show it takes back: a show is a job that
// waits for its avatar. Each show takes a stamp when it is asked for, each
// withdrawal marks its identifiers closed at a later one, and a show whose
// identifier was closed after its stamp is dropped. The check and the
// backend's show happen under the lock the withdrawal's close takes, so
// neither slips between (both backend calls only post).
class Generations {
public:
    std::uint64_t stamp() {
        std::lock_guard lock(m_lock);
        return ++m_next;
    }
    // Marks the identifiers closed now and runs `close` under the same lock.
    template <class Close>
    void close(const std::vector<std::string>& identifiers, Close&& close) {
        std::lock_guard lock(m_lock);
        const std::uint64_t at = ++m_next;
        for (const auto& id : identifiers) {
            m_closed_at[id] = at;
            m_order.emplace_back(id, at);
        }
        while (m_order.size() > kept) {
            auto& [id, stamp] = m_order.front();
            const auto it = m_closed_at.find(id);
            if (it != m_closed_at.end() && it->second == stamp) m_closed_at.erase(it);
            m_forgotten = std::max(m_forgotten, stamp);
            m_order.pop_front();
        }
        close();
    }
    // Runs `show` unless the identifier was closed after `stamp`; true when it ran.
    template <class Show>
    bool show_unless_closed(const std::string& identifier, std::uint64_t stamp, Show&& show) {
        std::lock_guard lock(m_lock);
        const auto it = m_closed_at.find(identifier);
        // A forgotten close may have been this identifier's.
        const std::uint64_t closed = it != m_closed_at.end() ? it->second : m_forgotten;
        if (closed > stamp) return false;
        show();
        return true;
    }

private:
    static constexpr std::size_t kept = 4096;
    std::mutex m_lock;
    std::uint64_t m_next = 0;
    std::uint64_t m_forgotten = 0;
    std::unordered_map<std::string, std::uint64_t> m_closed_at;
    std::deque<std::pair<std::string, std::uint64_t>> m_order;
};

// Toast work runs one job at a time, in the order it was asked for, on at
// most one blocking-pool thread. A pool job per show let a burst of
// publications grow the pool by a hundred threads and more (each with its
// stack and its allocator heap, kept after the burst) and queued the avatar
// prune behind them. One thread shows thousands of toasts a second (a show
// costs a decode, a digest and at most one small file). Waiting shows are
// bounded like the backend's queue (the oldest go); their icons count against
// a byte bound too.
class Lane : public std::enable_shared_from_this<Lane> {
public:
    enum class Kind : std::uint8_t { Show, Other };

    // Queues the job; starts the lane's pool job when none runs. Never waits.
    void post(Kind kind, std::size_t bytes, runtime::Task job) {
        std::deque<runtime::Task> dropped;
        bool start = false;
        bool warn = false;
        {
            std::lock_guard lock(m_lock);
            m_jobs.push_back({kind, bytes, std::move(job)});
            if (kind == Kind::Show) {
                ++m_shows;
                m_bytes += bytes;
            }
            while (m_shows > max_waiting_shows || (m_bytes > max_waiting_bytes && m_shows > 1)) {
                const auto oldest =
                    std::find_if(m_jobs.begin(), m_jobs.end(), [](const Job& j) { return j.kind == Kind::Show; });
                m_shows -= 1;
                m_bytes -= oldest->bytes;
                dropped.push_back(std::move(oldest->run));
                m_jobs.erase(oldest);
                ++m_dropped;
                warn = warn || !m_full_warned;
                m_full_warned = true;
            }
            start = !m_running;
            m_running = true;
        }
        if (warn) {
            log::warn(log_target,
                      "[show] too many toasts are waiting (at most {}, {} MiB of icons); dropping the oldest",
                      max_waiting_shows, max_waiting_bytes / (1024 * 1024));
        }
        // The dropped jobs' captures die here, outside the lock.
        dropped.clear();
        if (start) {
            // Refused only at shutdown: the guard then lets the lane go.
            // The job holds the lane: the application may let it go first.
            (void)runtime::spawn_blocking([guard = Running(shared_from_this())]() mutable {
                guard.lane().drain();
                guard.release();
            });
        }
    }

    // Nothing waits or runs: work done now overtakes none.
    bool idle() const {
        std::lock_guard lock(m_lock);
        return !m_running && m_jobs.empty();
    }

    std::uint64_t dropped_shows() const {
        std::lock_guard lock(m_lock);
        return m_dropped;
    }

private:
    static constexpr std::size_t max_waiting_shows = 256;
    static constexpr std::size_t max_waiting_bytes = 32 * 1024 * 1024;

    struct Job {
        Kind kind;
        std::size_t bytes;
        runtime::Task run;
    };
    // Owned by the lane's pool job, which it keeps the lane for: when the
    // job is refused unrun (at shutdown) or ends without draining, the lane
    // is let go with it.
    class Running {
    public:
        explicit Running(std::shared_ptr<Lane> lane) : m_lane(std::move(lane)) {}
        Running(Running&& other) noexcept = default;
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        Running& operator=(Running&&) = delete;
        ~Running() {
            if (m_lane != nullptr) m_lane->abandon();
        }
        Lane& lane() const { return *m_lane; }
        void release() { m_lane = nullptr; }

    private:
        std::shared_ptr<Lane> m_lane;
    };

    // Runs the jobs until none is left; the lane is free from the moment it
    // finds the queue empty, under the lock the next post takes.
    void drain() {
        for (;;) {
            runtime::Task job;
            {
                std::lock_guard lock(m_lock);
                if (m_jobs.empty()) {
                    m_running = false;
                    m_full_warned = false;
                    return;
                }
                Job& next = m_jobs.front();
                if (next.kind == Kind::Show) {
                    m_shows -= 1;
                    m_bytes -= next.bytes;
                }
                job = std::move(next.run);
                m_jobs.pop_front();
            }
            job();
        }
    }
    // The lane's job never ran or stopped early: the waiting jobs go (their
    // captures die outside the lock) and the next post starts a new one.
    void abandon() {
        std::deque<Job> left;
        {
            std::lock_guard lock(m_lock);
            m_running = false;
            m_full_warned = false;
            left.swap(m_jobs);
            m_shows = 0;
            m_bytes = 0;
        }
    }

    mutable std::mutex m_lock;
    std::deque<Job> m_jobs;
    std::size_t m_shows = 0;
    std::size_t m_bytes = 0;
    std::uint64_t m_dropped = 0;
    bool m_running = false;
    bool m_full_warned = false;
};

}  // namespace toast_work

// The toast work of one application.
class ToastWork {
public:
    toast_work::Generations generations;
    std::shared_ptr<toast_work::Lane> lane = std::make_shared<toast_work::Lane>();
    // Shows asked for whose job has not ended yet.
    std::atomic<std::size_t> shows_in_jobs{0};
};

std::shared_ptr<ToastWork> make_toast_work() { return std::make_shared<ToastWork>(); }

namespace {

using toast_work::Lane;

const std::shared_ptr<ToastWork>& work_of(const platform::shell::AppHandle& app) { return services_of(app).toasts; }

// Counts a show from its request until its job is done with, run or not.
class ShowInJob {
public:
    explicit ShowInJob(std::shared_ptr<ToastWork> work) : m_work(std::move(work)) {
        m_work->shows_in_jobs.fetch_add(1);
    }
    ~ShowInJob() { m_work->shows_in_jobs.fetch_sub(1); }
    ShowInJob(const ShowInJob&) = delete;
    ShowInJob& operator=(const ShowInJob&) = delete;

private:
    std::shared_ptr<ToastWork> m_work;
};

void show_toast_at(const platform::shell::AppHandle& app, const envelope::NotificationEnvelope& envelope,
                   std::optional<std::uint64_t> stamp);

}  // namespace

std::string clamp_text(std::string_view text) {
    if (util::text::character_count(text) <= max_text_characters) return std::string(text);
    std::string_view kept =
        without_trailing_white_space(util::text::first_characters(text, max_text_characters - ellipsis.size()));
    std::size_t last_space = std::string_view::npos;
    for (std::size_t pos = 0; pos < kept.size();) {
        const std::size_t at = pos;
        const char32_t c = util::text::next_code_point(kept, pos);
        if (u_isUWhiteSpace(static_cast<UChar32>(c))) last_space = at;
    }
    if (last_space != std::string_view::npos &&
        static_cast<float>(last_space) >= static_cast<float>(kept.size()) / 2.0f) {
        kept = kept.substr(0, last_space);
    }
    std::string out(kept);
    out += ellipsis;
    return out;
}

std::string toast_key(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    out.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::optional<ToastKeys> keys_of(const envelope::NotificationId& id, const envelope::Audience& audience) {
    switch (audience.type) {
        case envelope::Audience::Type::Unaddressed: return std::nullopt;
        case envelope::Audience::Type::Everyone: return ToastKeys{toast_key(id), std::string(everyone_group)};
        case envelope::Audience::Type::Context: return ToastKeys{toast_key(id), toast_key(audience.context_id)};
    }
    return std::nullopt;
}

bool available() {
    const auto backend = os::backend();
    return backend && backend->available();
}

void show(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope) {
    // Clamped here, so the job carries the final texts.
    if (envelope.content.title) envelope.content.title = clamp_text(*envelope.content.title);
    if (envelope.content.body) envelope.content.body = clamp_text(*envelope.content.body);
    const auto& work = work_of(app);
    const std::uint64_t stamp = work->generations.stamp();
    // Without an icon a show only posts to the backend, which never waits:
    // it goes now, saving a thread's wake-up, unless earlier toast work waits
    // (a show of the same notification, a retain) that it must not overtake.
    if (!envelope.content.icon && work->lane->idle()) {
        show_toast_at(app, envelope, stamp);
        return;
    }
    // Counted until the job is done with, run or not (at shutdown).
    auto pending = std::make_shared<ShowInJob>(work);
    const std::size_t bytes = envelope.content.icon ? envelope.content.icon->size() : 0;
    // Not awaited: callers include the database thread.
    work->lane->post(Lane::Kind::Show, bytes,
                     [app, envelope = std::move(envelope), stamp, pending] { show_toast_at(app, envelope, stamp); });
}

void show_toast(const platform::shell::AppHandle& app, const envelope::NotificationEnvelope& envelope) {
    show_toast_at(app, envelope, std::nullopt);
}

namespace {
void show_toast_at(const platform::shell::AppHandle& app, const envelope::NotificationEnvelope& envelope,
                   std::optional<std::uint64_t> stamp) {
    auto keys = keys_of(envelope.id, envelope.audience);
    if (!keys) return;
    os::Toast toast;
    toast.title = envelope.content.title.value_or("");
    toast.body = envelope.content.body.value_or("");
    toast.identifier = std::move(keys->identifier);
    toast.group = std::move(keys->group);
    if (envelope.content.icon) {
        if (auto path = avatar::materialize_avatar(app, *envelope.content.icon)) {
            if (util::text::is_valid_utf8(path->native())) {
                toast.icon_path = std::move(*path);
            } else {
                log::warn(log_target, "[show_toast] Icon path is not valid UTF-8; showing without it");
            }
        }
    }
    const auto backend = os::backend();
    if (!backend || !backend->available()) {
        // The server went away after the centre decided.
        log::error(log_target, "[show_toast] Failed to show notification: {}", "no notification server is available");
        return;
    }
    if (!stamp) {
        backend->show(std::move(toast));
        return;
    }
    const std::string identifier = toast.identifier;
    work_of(app)->generations.show_unless_closed(identifier, *stamp, [&] { backend->show(std::move(toast)); });
}
}  // namespace

void withdraw(const platform::shell::AppHandle& app, std::vector<envelope::NotificationRef> refs) {
    std::vector<std::string> identifiers;
    for (const auto& ref : refs) {
        if (auto keys = keys_of(ref.id, ref.audience)) identifiers.push_back(std::move(keys->identifier));
    }
    if (identifiers.empty()) return;
    // Posted now rather than in a job: the backend only queues it, and a close
    // that waited in the pool could take back a toast shown after it.
    const auto backend = os::backend();
    work_of(app)->generations.close(identifiers, [&] {
        if (backend) backend->close(identifiers);
    });
}

namespace testing {
std::size_t shows_in_jobs(const platform::shell::AppHandle& app) { return work_of(app)->shows_in_jobs.load(); }
std::uint64_t dropped_shows(const platform::shell::AppHandle& app) { return work_of(app)->lane->dropped_shows(); }
bool idle(const platform::shell::AppHandle& app) { return work_of(app)->lane->idle(); }
}  // namespace testing

void retain_active_context(const platform::shell::AppHandle& app) {
    // Behind the shows asked for before it, so it also takes back theirs.
    work_of(app)->lane->post(Lane::Kind::Other, 0, [] {
        const auto active = db::active_context::current();
        if (std::holds_alternative<db::active_context::Unknown>(active)) {
            log::debug(log_target, "[retain_active_context] no active context yet, kept all");
            return;
        }
        std::vector<std::string> kept;
        if (const auto* context = std::get_if<db::active_context::Context>(&active)) {
            kept.push_back(toast_key(context->id));
        }
        kept.emplace_back(everyone_group);
        if (const auto backend = os::backend()) backend->retain(std::move(kept));
    });
}

}  // namespace bc::plugins::notifications::system_toast
