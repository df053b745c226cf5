/*
 * Keeps a queue of permission prompts per tab and shows the front one to the person through an
 * event. raise appends a prompt; on an empty queue show_front then sends the open event and starts
 * a timer. An answer, the timer and the engine's own dismissal all end in finish, which takes the
 * prompt out, sends the closing event, continues the callback and shows the next. A released tab
 * drops its whole queue through forget_prompts. They share one State without a lock, so work from
 * other threads is posted to the engine's UI thread first.
 */
#include "plugins/browser/permissions/permission_prompts.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

#include "plugins/browser/events/events.hpp"
#include "plugins/browser/permissions/site_permissions.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::permission_prompts {
namespace {

constexpr std::int64_t default_timeout_ms = 60000;
constexpr auto warning_interval = std::chrono::seconds(10);
constexpr std::string_view event_name = "browser-permission-prompt-event";

}  // namespace

// UI thread only, but for the release listener's handle.
struct PermissionPrompts::State {
    struct Prompt {
        std::uint64_t id = 0;
        cef::RefPtr<cef::Browser> browser;
        std::string origin;
        std::uint32_t bits = 0;
        cef::RefPtr<cef::PermissionPromptCallback> callback;
    };
    // The front of each deque is the prompt shown; the rest wait in order of arrival. finish
    // erases a tab's entry together with its last prompt, so no empty queue stays behind.
    // std::less<> allows lookups by string_view.
    std::map<std::string, std::deque<Prompt>, std::less<>> tabs;
    std::size_t refused = 0;
    std::chrono::steady_clock::time_point last_warning{};
    std::uint64_t release_listener = 0;
    // The registry's application, which the prompts are shown in.
    std::shared_ptr<store::ApplicationSlot> application;
};

namespace {

using State = PermissionPrompts::State;
using Prompt = State::Prompt;
using StateRef = std::shared_ptr<State>;

// How long a prompt waits for the person: CEF_PERMISSION_PROMPT_TIMEOUT_MS
// (100 ms to an hour), else a minute.
std::int64_t timeout_ms() {
    const char* raw = std::getenv("CEF_PERMISSION_PROMPT_TIMEOUT_MS");
    if (!raw) return default_timeout_ms;
    char* end = nullptr;
    const long long value = std::strtoll(raw, &end, 10);
    // "2000ms" stops at the 'm' and gives the default, as does an empty value, where end stays at
    // raw. A number too large for long long comes back as LLONG_MAX and fails the upper bound.
    if (end == raw || *end != '\0' || value < 100 || value > 3600000) return default_timeout_ms;
    return value;
}

void send(const State& state, std::string_view tab_id, const Prompt& prompt, bool open) {
    BrowserPermissionPromptEvent event{std::string(tab_id),
                                       std::to_string(prompt.id),
                                       open,
                                       prompt.origin,
                                       url_presentation::format_url(prompt.origin),
                                       permission_keys(prompt.bits)};
    (void)events::emit_named(state.application->get(), event_name, json::write(event));
}

// Declared early because finish shows the next prompt while show_front's timer calls finish.
void show_front(const StateRef& state, const std::string& tab_id);

// Writes one Block per requested bit, so a camera and microphone prompt stores two settings. A
// type the engine refuses is logged and the loop goes on with the others.
void store_block(cef::Browser& browser, const Prompt& prompt) {
    auto host = browser.host();
    auto context = host ? host->request_context() : nullptr;
    if (!context) return;
    for (const auto& row : cef::kPermissionRequestTypes) {
        if ((prompt.bits & row.bit) == 0) continue;
        if (!context->set_content_setting(prompt.origin, prompt.origin, row.content_type, cef::kContentSettingBlock)) {
            log::warn(log_target, "permission_prompts: the engine cannot keep a block of type {}", row.content_type);
        }
    }
}

// Ends prompt `id` of the tab; the callback gets `result` unless the engine
// dropped the prompt already (none). The next one shows.
bool finish(const StateRef& state, std::string_view tab_id, std::uint64_t id,
            std::optional<cef::PermissionResult> result) {
    auto& all = *state;
    auto tab = all.tabs.find(tab_id);
    if (tab == all.tabs.end()) return false;
    auto& queue = tab->second;
    auto it = std::ranges::find(queue, id, &Prompt::id);
    if (it == queue.end()) return false;
    // Must be read before the erase, which invalidates the iterator. A waiting prompt was not
    // announced yet, so its end sends no event and promotes nothing.
    const bool shown = it == queue.begin();
    // Taken out of the queue before the callback runs: a call that comes back for this id finds
    // nothing, so the callback is continued at most once.
    Prompt prompt = std::move(*it);
    queue.erase(it);
    // Copied because the map entry that owns the string may be erased next, and show_front still
    // needs the key.
    const std::string key = tab->first;
    if (queue.empty()) all.tabs.erase(tab);
    if (shown) send(all, key, prompt, false);
    // A block is kept for the site before the engine lets the page go on.
    if (result == cef::PermissionResult::deny && prompt.browser) store_block(*prompt.browser, prompt);
    if (result && prompt.callback) prompt.callback->cont(*result);
    prompt.callback = nullptr;
    prompt.browser = nullptr;
    if (shown) show_front(state, key);
    return true;
}

void show_front(const StateRef& state, const std::string& tab_id) {
    auto& all = *state;
    auto tab = all.tabs.find(tab_id);
    if (tab == all.tabs.end() || tab->second.empty()) return;
    const Prompt& front = tab->second.front();
    send(all, tab_id, front, true);
    // Unanswered: closed as the engine would close it.
    (void)ui_thread::run_on_cef_ui_delayed(timeout_ms(), [state, tab_id, id = front.id] {
        // The timer is not cancelled when the prompt ends earlier; finish then finds no such id
        // and returns false, so nothing is answered or logged. The id is captured by value because
        // the queue entry may be gone by then.
        if (finish(state, tab_id, id, cef::PermissionResult::dismiss)) {
            log::info(log_target, "permission prompt {} of tab '{}' timed out", id, util::text::log_excerpt(tab_id));
        }
    });
}

std::optional<std::uint64_t> read_id(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. For 18446744073709551616, value is
        // 1844674407370955161 at the last digit 6 and the limit is 1844674407370955160, so it is
        // refused; with a last digit 5 the limit equals value and it passes.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The tab's record left the registry (any thread): its prompts end
// unanswered, on the UI thread.
void forget_prompts(const StateRef& state, std::string_view tab_id) {
    (void)ui_thread::run_on_cef_ui([state, tab = std::string(tab_id)] {
        auto& all = *state;
        auto it = all.tabs.find(tab);
        if (it == all.tabs.end()) return;
        auto queue = std::move(it->second);
        all.tabs.erase(it);
        // Only the front was announced, so only it needs a closing event; the others go silently
        // with the queue.
        if (!queue.empty()) send(all, tab, queue.front(), false);
        // Dropped unanswered: the engine gives its own answer to a page still there.
    });
}

}  // namespace

// The release listener holds the state weakly, so the registry does not keep it alive. Posted
// tasks and running timers hold it strongly and can still run after this object is gone.
PermissionPrompts::PermissionPrompts(std::shared_ptr<store::TabRegistry> tabs)
    : m_tabs(std::move(tabs)), m_state(std::make_shared<State>()) {
    m_state->application = m_tabs->application();
    // A tab's queued prompts go with its record.
    m_state->release_listener =
        m_tabs->add_release_listener([weak = std::weak_ptr<State>(m_state)](std::string_view id) {
            if (auto state = weak.lock()) forget_prompts(state, id);
        });
}

PermissionPrompts::~PermissionPrompts() { m_tabs->remove_release_listener(m_state->release_listener); }

std::vector<std::string> permission_keys(std::uint32_t permissions) {
    std::vector<std::string> out;
    for (const auto& row : cef::kPermissionRequestTypes) {
        if ((permissions & row.bit) == 0) continue;
        for (const auto& key : site_permissions::PERMISSION_KEYS) {
            if (key.type == row.content_type) out.emplace_back(key.key);
        }
    }
    return out;
}

bool PermissionPrompts::raise(std::string_view tab_id, cef::RefPtr<cef::Browser> browser, std::uint64_t prompt_id,
                              std::string_view origin, std::uint32_t permissions,
                              cef::RefPtr<cef::PermissionPromptCallback> callback) {
    if (!m_state->application->get()) return false;
    auto& all = *m_state;
    auto& queue = all.tabs[std::string(tab_id)];
    // The shown prompt counts too: with max_waiting 8, sizes 0 to 8 accept another and size 9
    // refuses. A refused prompt still returns true, since it has been answered here.
    if (queue.size() > max_waiting) {
        ++all.refused;
        const auto now = std::chrono::steady_clock::now();
        if (now - all.last_warning >= warning_interval) {
            all.last_warning = now;
            log::warn(log_target,
                      "permission_prompts::raise: tab '{}' has {} prompts waiting; more are closed at once ({} so far)",
                      util::text::log_excerpt(tab_id), queue.size(), all.refused);
        }
        if (callback) callback->cont(cef::PermissionResult::dismiss);
        return true;
    }
    queue.push_back(Prompt{prompt_id, std::move(browser), std::string(origin), permissions, std::move(callback)});
    // Size 1 means nothing was shown before. Otherwise finish shows this prompt when its turn
    // comes.
    if (queue.size() == 1) show_front(m_state, std::string(tab_id));
    return true;
}

void PermissionPrompts::dismissed(std::uint64_t prompt_id) {
    for (auto& [tab, queue] : m_state->tabs) {
        if (std::ranges::find(queue, prompt_id, &Prompt::id) != queue.end()) {
            // finish may erase the entry that owns this key, so it gets a copy.
            const std::string id = tab;
            (void)finish(m_state, id, prompt_id, std::nullopt);
            return;
        }
    }
}

bool PermissionPrompts::answer(std::string_view tab_id, std::string_view prompt_id, Answer answer) {
    const auto id = read_id(prompt_id);
    if (!id) return false;
    const auto result = answer == Answer::Allow   ? cef::PermissionResult::accept
                        : answer == Answer::Block ? cef::PermissionResult::deny
                                                  : cef::PermissionResult::dismiss;
    auto done = ui_thread::dispatch_cef_ui([state = m_state, tab = std::string(tab_id), id = *id, result] {
        // Only the prompt shown can be answered: the person saw no other.
        auto& all = *state;
        auto it = all.tabs.find(tab);
        if (it == all.tabs.end() || it->second.empty() || it->second.front().id != id) return false;
        return finish(state, tab, id, result);
    });
    // No result from the UI thread counts as not answered.
    return done.value_or(false);
}

std::optional<Answer> read_answer(std::string_view text) {
    if (text == "allow") return Answer::Allow;
    if (text == "block") return Answer::Block;
    if (text == "dismiss") return Answer::Dismiss;
    return std::nullopt;
}

void PermissionPrompts::announce(std::string_view tab_id) {
    (void)ui_thread::run_on_cef_ui([state = m_state, tab = std::string(tab_id)] {
        auto& all = *state;
        auto it = all.tabs.find(tab);
        // Sends the event alone; show_front would also start a second timer for the same prompt.
        if (it != all.tabs.end() && !it->second.empty()) send(all, tab, it->second.front(), true);
    });
}

std::size_t PermissionPrompts::waiting(std::string_view tab_id) const {
    auto it = m_state->tabs.find(tab_id);
    return it == m_state->tabs.end() ? 0 : it->second.size();
}

}  // namespace bc::plugins::browser::permission_prompts
