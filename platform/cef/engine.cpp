/*
 * Holds the process's one engine in a mutex-guarded slot and routes the cef_* calls to it. Each of
 * those calls takes its own shared reference from the slot, so the engine outlives the call even
 * if another thread uninstalls it meanwhile. Posts go to the engine's loop; a refused one is kept
 * for ever in a ledger, the engine's own or the orphan one when the slot is empty. destroy_object
 * uses the same loop, so an object released off the UI thread is deleted there or, once posts are
 * refused, not at all.
 */
#include "platform/cef/engine.hpp"

#include <mutex>

namespace bc::platform::cef {

namespace {

std::mutex& slot_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Engine>& slot() {
    // Never destroyed: objects may be released during static destruction.
    static auto* engine = new std::shared_ptr<Engine>();
    return *engine;
}

TaskLedger& orphan_ledger() {
    static auto* ledger = new TaskLedger();
    return *ledger;
}

std::atomic<std::size_t> g_graveyard{0};

class ClosureTask final : public Task {
public:
    explicit ClosureTask(runtime::Task closure) : m_closure(std::move(closure)) {}
    void execute() override {
        // Held while the closure runs, so a second execute from another thread waits for the first
        // to end. The mutex is not recursive: a closure must not execute its own task.
        std::lock_guard lock(m_mutex);
        if (!m_closure) return;
        runtime::Task closure = std::move(m_closure);
        closure();
    }

private:
    std::mutex m_mutex;
    runtime::Task m_closure;
};

// Deletes the object when destroyed: a dropped task still frees it on the UI
// thread, where the loop destroys what it dropped.
struct PendingDestruction {
    explicit PendingDestruction(const RefCounted* object) : m_object(object) {}
    // Empties the source: the closure holding this may be moved several times, and only the last
    // holder may delete.
    PendingDestruction(PendingDestruction&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    PendingDestruction(const PendingDestruction&) = delete;
    ~PendingDestruction();
    const RefCounted* m_object;
};

runtime::Task as_closure(RefPtr<Task> task) {
    return [task = std::move(task)] { task->execute(); };
}

}  // namespace

namespace detail {

void destroy_object(const RefCounted* object) noexcept {
    std::shared_ptr<Engine> engine = installed_engine();
    if (!engine || engine->currently_on(ThreadId::ui)) {
        delete_now(object);
        return;
    }
    // The body does nothing; the deletion happens when the closure is destroyed, whether it ran or
    // not.
    runtime::Task task = [pending = PendingDestruction(object)] {};
    // Relies on post leaving a refused closure in `task`: it is handed on below, and destroying it
    // here would delete the object on this thread.
    if (engine->loop().post(task)) return;
    // Refused: the object may own engine state that must not die here.
    engine->loop().ledger().note_graveyard();
    // The ledger counts for this engine, g_graveyard for the whole process, so graveyard_count
    // still answers after the engine is gone.
    g_graveyard.fetch_add(1);
    engine->loop().ledger().keep_forever(std::move(task));
}

void delete_now(const RefCounted* object) noexcept { delete object; }

}  // namespace detail

PendingDestruction::~PendingDestruction() {
    if (m_object) detail::delete_now(m_object);
}

std::size_t graveyard_count() noexcept { return g_graveyard.load(); }

// ---- Engine -------------------------------------------------------------------

bool Engine::currently_on(ThreadId thread) const {
    (void)thread;
    // There is one loop, so each ThreadId gets the same answer.
    return m_loop->currently_on();
}

bool Engine::post_task(ThreadId thread, RefPtr<Task> task) {
    (void)thread;
    return post_closure(as_closure(std::move(task)));
}

bool Engine::post_delayed_task(ThreadId thread, RefPtr<Task> task, std::int64_t delay_ms) {
    (void)thread;
    runtime::Task closure = as_closure(std::move(task));
    // A negative delay counts as none: -5 becomes 0 ms, 250 stays 250 ms.
    if (m_loop->post_delayed(closure, std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms))) return true;
    m_loop->ledger().keep_forever(std::move(closure));
    return false;
}

bool Engine::post_closure(runtime::Task task) {
    if (m_loop->post(task)) return true;
    // Destroying the refused task would release its captures on the posting thread; the ledger
    // keeps them instead.
    m_loop->ledger().keep_forever(std::move(task));
    return false;
}

RefPtr<Value> Engine::value_create() { return Value::make(); }

RefPtr<PasswordEntry> Engine::password_entry_create(std::string_view url, std::string_view username,
                                                    std::string_view password, std::string_view note) {
    return make_ref<PasswordEntry>(std::string(url), std::string(username), std::string(password), std::string(note));
}

// Only the two ledger figures are filled in here; the others stay 0 unless an engine overrides
// this.
EngineCounts Engine::counts() const {
    EngineCounts out;
    out.leaked_tasks = m_loop->ledger().leaked_tasks();
    out.graveyard = m_loop->ledger().graveyard();
    return out;
}

// ---- the slot -----------------------------------------------------------------

bool install_engine(std::shared_ptr<Engine> engine) {
    std::lock_guard lock(slot_mutex());
    // Test and assignment share one lock, so of two racing installs one wins and the other gets
    // false. A null engine given to an empty slot returns true and leaves it empty.
    if (slot()) return false;
    slot() = std::move(engine);
    return true;
}

std::shared_ptr<Engine> uninstall_engine() {
    std::lock_guard lock(slot_mutex());
    // Handed out rather than dropped under the lock: if the engine's destructor led to
    // destroy_object, installed_engine would lock this same mutex again.
    return std::exchange(slot(), nullptr);
}

std::shared_ptr<Engine> installed_engine() {
    std::lock_guard lock(slot_mutex());
    return slot();
}

RefPtr<Task> make_task(runtime::Task closure) { return make_ref<ClosureTask>(std::move(closure)); }

std::string default_title(std::string_view url) {
    constexpr std::string_view http = "http://";
    if (!url.starts_with(http)) return std::string(url);
    url.remove_prefix(http.size());
    // Drops the last slash only if it is also the first of / ? #. In "host/" both are at 4, so
    // "host" remains; in "host/a/" the first is at 4 and the last at 6, so the text stays.
    if (url.ends_with('/') && url.find_first_of("/?#") == url.size() - 1) url.remove_suffix(1);
    return std::string(url);
}

std::size_t orphan_leaked_tasks() noexcept { return orphan_ledger().leaked_tasks(); }

// ---- the global calls ---------------------------------------------------------

bool cef_currently_on(ThreadId thread) {
    auto engine = installed_engine();
    return engine && engine->currently_on(thread);
}

bool cef_post_task(ThreadId thread, RefPtr<Task> task) {
    if (auto engine = installed_engine()) return engine->post_task(thread, std::move(task));
    // Keeps the task's reference instead of releasing it on this thread; orphan_leaked_tasks
    // reports the count.
    orphan_ledger().keep_forever(as_closure(std::move(task)));
    return false;
}

bool cef_post_delayed_task(ThreadId thread, RefPtr<Task> task, std::int64_t delay_ms) {
    if (auto engine = installed_engine()) return engine->post_delayed_task(thread, std::move(task), delay_ms);
    orphan_ledger().keep_forever(as_closure(std::move(task)));
    return false;
}

RefPtr<BrowserView> cef_browser_view_create(RefPtr<Client> client, std::string_view url,
                                            const BrowserSettings& settings, RefPtr<RequestContext> request_context,
                                            RefPtr<BrowserViewDelegate> delegate) {
    auto engine = installed_engine();
    if (!engine) return nullptr;
    return engine->browser_view_create(std::move(client), url, settings, std::move(request_context),
                                       std::move(delegate));
}

RefPtr<Window> cef_window_create_top_level(RefPtr<WindowDelegate> delegate) {
    auto engine = installed_engine();
    return engine ? engine->window_create_top_level(std::move(delegate)) : nullptr;
}

RefPtr<RequestContext> cef_request_context_create_context(const RequestContextSettings& settings,
                                                          RefPtr<RequestContextHandler> handler) {
    auto engine = installed_engine();
    return engine ? engine->request_context_create_context(settings, std::move(handler)) : nullptr;
}

RefPtr<PreferenceManager> cef_preference_manager_get_global() {
    auto engine = installed_engine();
    return engine ? engine->preference_manager_get_global() : nullptr;
}

RefPtr<ProfileManager> cef_profile_manager_get_global() {
    auto engine = installed_engine();
    return engine ? engine->profile_manager_get_global() : nullptr;
}

RefPtr<PasswordManager> cef_password_manager_get_global() {
    auto engine = installed_engine();
    return engine ? engine->password_manager_get_global() : nullptr;
}

RefPtr<ExtensionManager> cef_extension_manager_get_global() {
    auto engine = installed_engine();
    return engine ? engine->extension_manager_get_global() : nullptr;
}

RefPtr<NotificationManager> cef_notification_manager_get_global() {
    auto engine = installed_engine();
    return engine ? engine->notification_manager_get_global() : nullptr;
}

RefPtr<Value> cef_value_create() {
    auto engine = installed_engine();
    // Goes through the engine, though the default needs no loop, because value_create is virtual
    // and an engine may override it.
    return engine ? engine->value_create() : nullptr;
}

RefPtr<PasswordEntry> cef_password_entry_create(std::string_view url, std::string_view username,
                                                std::string_view password, std::string_view note) {
    auto engine = installed_engine();
    return engine ? engine->password_entry_create(url, username, password, note) : nullptr;
}

}  // namespace bc::platform::cef
