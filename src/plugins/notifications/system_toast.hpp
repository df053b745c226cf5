#pragma once

// System toasts: shows what the centre decided to pop up, and takes toasts
// back (withdrawal of removed notifications, keeping only the active
// context's). Every call returns at once: shows and retains are jobs that
// nobody waits for, run one at a time in order on at most one blocking-pool
// thread (at most 256 shows wait; the oldest go), and the backend never waits
// on the server. A show without an icon has nothing to wait for and is posted
// to the backend at once when no toast work is waiting.
// A toast carries its keys, so a later close or retain can find it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/notifications/envelope.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::system_toast {

inline constexpr const char* log_target = "brindlecourt_lib::plugins::notifications::system_toast";
// Toast texts in characters (Unicode scalar values), the ellipsis included.
inline constexpr std::size_t max_text_characters = 90;
// The group of toasts addressed to everyone (not hashed).
inline constexpr std::string_view everyone_group = "everyone";

// At most 90 characters: longer texts keep their first 87 without trailing
// white space, cut before the last white space when it lies in the second
// half (by bytes), and end in "...".
std::string clamp_text(std::string_view text);

// The first 32 lowercase hex digits of SHA-256 of the text.
std::string toast_key(std::string_view text);

struct ToastKeys {
    std::string identifier;
    std::string group;
    friend bool operator==(const ToastKeys&, const ToastKeys&) = default;
};

// The keys of a notification's toast; none for an unaddressed one, which
// never gets a toast.
std::optional<ToastKeys> keys_of(const envelope::NotificationId& id, const envelope::Audience& audience);

// A backend is installed and a server takes toasts now.
bool available();

// Clamps the texts, then shows the toast in a job (at once without an icon
// while no toast work waits).
void show(const platform::shell::AppHandle& app, envelope::NotificationEnvelope envelope);
// Closes the toasts of the addressed refs (the backend queues it); a show
// asked for before and still in its job is dropped. Nothing without keys.
void withdraw(const platform::shell::AppHandle& app, std::vector<envelope::NotificationRef> refs);
// In a job: keeps the active context's group and "everyone" ("everyone"
// alone without a context); while the context is unknown keeps everything
// (debug "[retain_active_context] no active context yet, kept all").
void retain_active_context(const platform::shell::AppHandle& app);

// The toast work of one application (services.hpp): the order of its shows
// and withdrawals and the one lane that runs its jobs.
class ToastWork;
std::shared_ptr<ToastWork> make_toast_work();

// The show job's body, in the caller: the icon made a file, then the backend.
void show_toast(const platform::shell::AppHandle& app, const envelope::NotificationEnvelope& envelope);

namespace testing {
// The application's shows asked for whose job has not ended yet.
std::size_t shows_in_jobs(const platform::shell::AppHandle& app);
// Its shows dropped unrun because too many waited.
std::uint64_t dropped_shows(const platform::shell::AppHandle& app);
// None of its toast jobs waits or runs.
bool idle(const platform::shell::AppHandle& app);
}  // namespace testing

}  // namespace bc::plugins::notifications::system_toast
