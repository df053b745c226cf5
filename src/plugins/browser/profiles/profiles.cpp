#include "plugins/browser/profiles/profiles.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/cef/engine.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/oneshot.hpp"
#include "types/browser_tab_close.hpp"
#include "util/call_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::profiles {
namespace {

namespace cef = platform::cef;
using types::error::Error;
using types::error::ProfileManagerError;
using Kind = ProfileManagerError::Kind;

enum class DeleteResult { Deleted, Failed, ManagerUnavailable };

CallRecord<std::string>& profiles_calls() {
    static CallRecord<std::string> record;
    return record;
}

// Carries exactly one result: the first sender wins; dropped unsent, it
// sends Failed.
class DeleteProfileSignal {
public:
    DeleteProfileSignal(runtime::OneShotSender<DeleteResult> sender,
                        std::shared_ptr<ui_thread::detail::AnswerBell> bell)
        : m_sender(std::move(sender)), m_bell(std::move(bell)) {}
    DeleteProfileSignal(const DeleteProfileSignal&) = delete;
    DeleteProfileSignal& operator=(const DeleteProfileSignal&) = delete;
    ~DeleteProfileSignal() {
        if (!m_sender) return;
        log::warn(log_target, "delete_cef_profile: callback dropped before on_profile_deleted");
        send(DeleteResult::Failed);
    }

    void send(DeleteResult result) {
        std::optional<runtime::OneShotSender<DeleteResult>> sender;
        {
            std::lock_guard lock(m_mutex);
            sender = std::exchange(m_sender, std::nullopt);
        }
        if (!sender) return;
        (void)std::move(*sender).send(result);  // the waiter may be gone
        m_bell->ring();
    }

private:
    std::mutex m_mutex;
    std::optional<runtime::OneShotSender<DeleteResult>> m_sender;
    std::shared_ptr<ui_thread::detail::AnswerBell> m_bell;
};

class ProfileDeleteCallback final : public cef::ProfileDeleteCallback {
public:
    explicit ProfileDeleteCallback(std::shared_ptr<DeleteProfileSignal> signal) : m_signal(std::move(signal)) {}
    void on_profile_deleted(std::string_view path, bool success) override {
        log::info(log_target, "delete_cef_profile: on_profile_deleted path='{}' success={}", path, success);
        m_signal->send(success ? DeleteResult::Deleted : DeleteResult::Failed);
    }

private:
    std::shared_ptr<DeleteProfileSignal> m_signal;
};

Error error_of(Kind kind) { return ProfileManagerError(kind).to_error(); }

void report_closed_tabs(const store::TabRegistry& tabs, std::string_view profile_id,
                        std::vector<store::ClosedOwnedTab> closed) {
    const std::size_t count = closed.size();
    std::vector<types::browser_tab_close::ContextClosedTab> owned;
    owned.reserve(closed.size());
    for (auto& entry : closed) owned.push_back({std::move(entry.context_id), std::move(entry.result)});
    for (const auto& [context_id, results] : types::browser_tab_close::group_closed_tabs_by_context(std::move(owned))) {
        store::emit_context_cef_tabs_closed(tabs, context_id, results);
    }
    if (count > 0) log::info(log_target, "delete_cef_profile: closed {} tab(s) of profile '{}'", count, profile_id);
}

}  // namespace

std::expected<void, Error> delete_cef_profile(std::string_view profile_id) {
    profiles_calls().add(fmt::format("delete_cef_profile {}", profile_id));
    if (paths::is_valid_id(profile_id)) {
        const auto tabs = services::installed()->tabs;
        report_closed_tabs(*tabs, profile_id, store::close_profile_tabs(*tabs, profile_id));
    }
    const auto folder = paths::profile_path(profile_id);
    if (!folder) return std::unexpected(folder.error().to_error());

    auto bell = std::make_shared<ui_thread::detail::AnswerBell>();
    auto [sender, answer] = runtime::oneshot<DeleteResult>();
    auto signal = std::make_shared<DeleteProfileSignal>(std::move(sender), bell);
    const bool posted = ui_thread::run_on_cef_ui([signal, path = folder->string()]() mutable {
        auto manager = cef::cef_profile_manager_get_global();
        if (!manager) {
            log::error(log_target, "delete_cef_profile: global ProfileManager is not available");
            signal->send(DeleteResult::ManagerUnavailable);
            return;
        }
        manager->delete_profile(path, cef::make_ref<ProfileDeleteCallback>(std::move(signal)));
    });
    signal.reset();
    if (!posted) {
        // The refused step is kept for ever with its signal: no answer can come.
        log::warn(log_target, "delete_cef_profile: run_on_cef_ui rejected the task (CEF shutting down?)");
        return std::unexpected(error_of(Kind::Unavailable));
    }
    // A profile manager that never answers must not hold the caller for ever
    // (by the clock of the services record's tabs).
    const auto clock = services::installed()->tabs->clock();
    bell->wait_until(*clock, runtime::saturating_add(clock->now(), answer_bound));
    const auto received = answer.try_receive();
    if (!received) {
        if (received.error() == runtime::RecvError::Empty) {
            log::warn(log_target, "delete_cef_profile: no answer for profile '{}' within {}s",
                      util::text::log_excerpt(profile_id), answer_bound.count());
        } else {
            log::warn(log_target, "delete_cef_profile: result channel dropped for profile '{}'",
                      util::text::log_excerpt(profile_id));
        }
        return std::unexpected(error_of(Kind::UiThreadReplyLost));
    }
    switch (*received) {
        case DeleteResult::Deleted:
            log::info(log_target, "delete_cef_profile: profile '{}' scheduled for deletion", profile_id);
            return {};
        case DeleteResult::Failed:
            log::error(log_target, "delete_cef_profile: CEF reported failure for profile '{}'",
                       util::text::log_excerpt(profile_id));
            return std::unexpected(error_of(Kind::DeleteFailed));
        case DeleteResult::ManagerUnavailable: break;
    }
    return std::unexpected(error_of(Kind::Unavailable));
}

namespace testing {
std::vector<std::string> calls() { return profiles_calls().calls(); }
void clear_calls() { profiles_calls().clear(); }
}  // namespace testing

}  // namespace bc::plugins::browser::profiles
