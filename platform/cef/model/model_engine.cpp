/*
 * Runs a scripted engine inside the process: contexts, preferences, passwords, profiles,
 * extensions and notifications answer from plain data in one shared ModelCore. Engine calls go
 * through ModelCore::enter, which journals them and can refuse those made off the UI thread, and
 * many then ask for a scripted fault or a missing manager before they do any work. The objects
 * handed out keep hardly any state of their own, so managers fetched twice show the same data.
 * Setters on ModelEngine script what later calls answer. Callbacks are partly posted to the loop
 * and partly called directly, but lists of observers are copied under the core's mutex and called
 * without it.
 */
#include "platform/cef/model/model_engine.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "platform/cef/bitmap_image.hpp"
#include "platform/cef/model/model_internal.hpp"
#include "runtime/thread_name.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef::model {

// ---- ModelCore ----------------------------------------------------------------

bool ModelCore::enter(std::string_view call, bool ui_only) {
    // Gate for engine calls. It returns false just for a UI-only call off the UI thread in strict
    // mode; when not strict, such a call goes ahead without a violation. Callers must turn false
    // into a refused result.
    const bool ui = on_ui();
    std::lock_guard lock(journal_mutex);
    // Recorded before the thread check, so a refused call shows in the journal as well.
    if (recording) journal.push_back(CallRecord{std::string(call), runtime::current_thread_name(), ui});
    if (ui_only && !ui && strict) {
        violations.push_back(fmt::format("{} called off the UI thread", call));
        return false;
    }
    return true;
}

// Takes the core's mutex, which is not recursive, so callers ask before they lock it themselves.
bool ModelCore::failing(Fault fault) const {
    std::lock_guard lock(mutex);
    return faults.contains(fault);
}

// Locks like failing does; the manager getters use it to answer null.
bool ModelCore::absent_manager(Manager manager) const {
    std::lock_guard lock(mutex);
    return absent.contains(manager);
}

void ModelCore::post(runtime::Task task) {
    // A task the loop refuses goes to the loop's ledger and is not simply dropped here together
    // with what it captured.
    if (!loop->post(task)) loop->ledger().keep_forever(std::move(task));
}

std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    // A URL without "://", such as a data URL, serves whole as its own origin.
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto rest = url.substr(scheme_end + 3);
    // Path, query or fragment may follow the host directly, so whichever of the three comes first
    // ends the origin.
    const auto end = rest.find_first_of("/?#");
    return std::string(url.substr(0, scheme_end + 3 + (end == std::string_view::npos ? rest.size() : end)));
}

namespace {

// The preference store's checks, shared by the global manager and contexts.
bool knows_preference(ModelCore& core, std::string_view name) {
    // The list of known names belongs to the core, so the global store and the contexts accept the
    // same ones.
    std::lock_guard lock(core.mutex);
    return core.known_prefs.contains(name);
}

// Tests thread, scripted fault, name and type in that order, and the first that fails fills error.
// It locks the core's mutex itself, so callers lock their store only afterwards.
bool check_preference(ModelCore& core, std::string_view name, const RefPtr<Value>& value, std::string& error) {
    if (!core.enter("set_preference", true)) {
        error = "set_preference called off the UI thread";
        return false;
    }
    if (core.failing(Fault::set_preference)) {
        error = fmt::format("the preference store refused {}", name);
        return false;
    }
    // Copied out of the map, so the caller's value is examined after the lock is gone.
    ValueType type;
    {
        std::lock_guard lock(core.mutex);
        auto it = core.known_prefs.find(name);
        if (it == core.known_prefs.end()) {
            error = fmt::format("Trying to set an unknown preference: {}", name);
            return false;
        }
        type = it->second;
    }
    // The types must match exactly: an integer is refused for a real preference. A null value
    // fails here too, so copy_value never gets one from the setters.
    if (!value || value->type() != type) {
        error = fmt::format("preference {} expects a {}", name, value_type_name(type));
        return false;
    }
    return true;
}

// Makes a value of the store's own, so that changes the caller makes to its object later do not
// reach the store. The four scalar types are copied; another type gives a value with nothing set.
RefPtr<Value> copy_value(const RefPtr<Value>& value) {
    auto out = Value::make();
    switch (value->type()) {
        case ValueType::boolean: out->set_bool(value->get_bool()); break;
        case ValueType::integer: out->set_int(value->get_int()); break;
        case ValueType::real: out->set_double(value->get_double()); break;
        case ValueType::string: out->set_string(value->get_string()); break;
        default: break;
    }
    return out;
}

// Front for the global preferences. The values live in the core, so each object handed out reads
// and writes the same store.
class ModelPreferences final : public PreferenceManager {
public:
    explicit ModelPreferences(std::shared_ptr<ModelCore> core) : m_count(std::move(core)) {}
    bool has_preference(std::string_view name) override { return knows_preference(*m_count.core(), name); }
    bool set_preference(std::string_view name, const RefPtr<Value>& value, std::string& error) override {
        auto& core = *m_count.core();
        if (!check_preference(core, name, value, error)) return false;
        std::lock_guard lock(core.mutex);
        core.global_prefs[std::string(name)] = copy_value(value);
        return true;
    }

private:
    ObjectCount m_count;
};

}  // namespace

// ---- ModelContext -------------------------------------------------------------

ModelContext::ModelContext(std::shared_ptr<ModelCore> core, RequestContextSettings settings)
    : m_count(core, &core->contexts), m_settings(std::move(settings)) {}

// Contexts know the same names as the global manager; just the values are kept apart.
bool ModelContext::has_preference(std::string_view name) { return knows_preference(*m_count.core(), name); }

// Writes to this context's own map under its own mutex, so the global value and other contexts
// stay as they are.
bool ModelContext::set_preference(std::string_view name, const RefPtr<Value>& value, std::string& error) {
    if (!check_preference(*m_count.core(), name, value, error)) return false;
    std::lock_guard lock(m_mutex);
    m_prefs[std::string(name)] = copy_value(value);
    return true;
}

// Null when the name was not set on this context. There is no fallback to the global store; a
// caller that wants one does it itself, as prompt_for_download does.
RefPtr<Value> ModelContext::preference(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_prefs.find(name);
    return it == m_prefs.end() ? nullptr : it->second;
}

// Stores one setting for the requesting URL's origin. The top-level URL plays no part, so a site
// has the same setting wherever it is embedded.
bool ModelContext::set_content_setting(std::string_view requesting_url, std::string_view top_level_url,
                                       int content_type, int value) {
    (void)top_level_url;
    auto& core = *m_count.core();
    if (!core.enter("RequestContext::set_content_setting", true)) return false;
    // Values outside the range from default to ask are refused and change nothing.
    if (core.failing(Fault::set_content_setting) || value < kContentSettingDefault || value > kContentSettingAsk) {
        return false;
    }
    {
        // The core's mutex is released before the context's own is taken, so the two are not held
        // together here.
        std::lock_guard lock(core.mutex);
        if (core.unappliable.contains(content_type)) return false;
    }
    std::lock_guard lock(m_mutex);
    auto& entries = m_permissions[origin_of(requesting_url)];
    // The old entry goes first, so a type does not pile up entries for the origin. Setting the
    // default value stops at this removal: the absence of an entry stands for the default.
    std::erase_if(entries, [&](const PermissionEntry& e) { return e.type == content_type; });
    if (value != kContentSettingDefault) entries.push_back(PermissionEntry{content_type, value, false, false, false});
    return true;
}

// Lists an origin's entries as dictionaries. Null means that the call was refused or scripted to
// fail, while an origin without entries gives an empty list.
RefPtr<Value> ModelContext::site_permissions(std::string_view url) {
    auto& core = *m_count.core();
    if (!core.enter("RequestContext::site_permissions", true) || core.failing(Fault::site_permissions)) {
        return nullptr;
    }
    Value::List list;
    std::lock_guard lock(m_mutex);
    if (auto it = m_permissions.find(origin_of(url)); it != m_permissions.end()) {
        for (const auto& e : it->second) {
            Value::Dictionary d;
            d["type"] = Value::make_int(e.type);
            d["value"] = Value::make_int(e.value);
            d["is_default"] = Value::make_bool(e.is_default);
            d["is_managed"] = Value::make_bool(e.is_managed);
            d["is_embargoed"] = Value::make_bool(e.is_embargoed);
            list.push_back(Value::make_dictionary(std::move(d)));
        }
    }
    return Value::make_list(std::move(list));
}

// Drops what is stored for the origin, injected entries included, and also succeeds when there was
// nothing.
bool ModelContext::reset_site_permissions(std::string_view url) {
    auto& core = *m_count.core();
    if (!core.enter("RequestContext::reset_site_permissions", true) || core.failing(Fault::reset_site_permissions)) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_permissions.erase(origin_of(url));
    return true;
}

std::string ModelContext::cache_path() { return m_settings.cache_path; }

// Adds an entry as given, without the checks or the replacing of set_content_setting, so a test
// can set up flags which that call always stores as false.
void ModelContext::inject(std::string_view url, PermissionEntry entry) {
    std::lock_guard lock(m_mutex);
    m_permissions[origin_of(url)].push_back(entry);
}

// ---- the managers -------------------------------------------------------------

namespace {

// A folder (not a link to one) named without "." or ".." parts.
bool real_folder(std::string_view path) {
    const std::filesystem::path folder(path);
    // The parts are checked as written, because a file system lookup would resolve the dots and
    // hide them.
    for (const auto& part : folder) {
        if (part == "." || part == "..") return false;
    }
    // symlink_status does not follow the last part, so a link to a folder reports itself as a link
    // and is refused. A missing path is not a directory either.
    std::error_code ec;
    return folder.is_absolute() &&
           std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::directory;
}

// Deletes profile folders on the real disk and answers which scripted binary a profile runs on.
class ModelProfiles final : public ProfileManager {
public:
    explicit ModelProfiles(std::shared_ptr<ModelCore> core) : m_count(std::move(core)) {}
    // Deletes a profile as the scripted mode says. The folder is removed within this call, while
    // the closing of its browsers and the answer to the callback are posted. Without a callback
    // nothing happens at all.
    void delete_profile(std::string_view path, RefPtr<ProfileDeleteCallback> callback) override {
        const auto& core = m_count.core();
        if (!core->enter("ProfileManager::delete_profile", true) || !callback) return;
        ProfileDeletion mode;
        std::vector<std::shared_ptr<BrowserState>> affected;
        {
            std::lock_guard lock(core->mutex);
            mode = core->deletion;
            // Only a real folder is deleted: never what a link points at.
            if (mode == ProfileDeletion::succeed && !real_folder(path)) mode = ProfileDeletion::fail;
            // The attempt is recorded whatever the mode, so deleted_profiles also lists those that
            // failed or were dropped.
            core->deleted.emplace_back(path);
            if (mode == ProfileDeletion::succeed) {
                for (auto& [id, state] : core->browsers_by_id) {
                    // Browsers belong to the profile if their context's cache path is the same
                    // text; a trailing slash would make it differ.
                    if (state->context && state->context->cache_path() == path) affected.push_back(state);
                }
            }
        }
        if (mode == ProfileDeletion::drop) {
            // Given up: the callback is destroyed on the UI thread, unanswered.
            core->post([callback = std::move(callback)] {});
            return;
        }
        bool success = mode == ProfileDeletion::succeed;
        for (auto& state : affected) {
            // Posted ahead of the callback's task, so the closes are in the queue before the
            // answer.
            core->post([core, state] { close_browser_now(core, state, true); });
        }
        if (success) {
            // The error code keeps a failed removal from throwing; it turns into success = false
            // for the callback.
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(path), ec);
            success = !ec;
        }
        // The path is copied to a string, since the view may no longer be valid when the task
        // runs.
        core->post([callback = std::move(callback), path = std::string(path), success] {
            callback->on_profile_deleted(path, success);
        });
    }

    // False needs a recorded binary that differs from the wanted one. A profile without a record,
    // or a refused call, gives true, so the caller sees no reason to restart.
    bool runs_on_wanted_binary(std::string_view path) override {
        const auto& core = m_count.core();
        if (!core->enter("ProfileManager::runs_on_wanted_binary", true)) return true;
        const auto wanted = wanted_model_binary(path);
        std::lock_guard lock(core->mutex);
        auto it = core->profile_binaries.find(path);
        return it == core->profile_binaries.end() || it->second == wanted;
    }
    // The profile's browsers are not closed here: the caller closes them,
    // and the last one's close answers `done`.
    void restart_on_wanted_binary(std::string_view path, std::function<void(bool)> done) override {
        const auto& core = m_count.core();
        if (!core->enter("ProfileManager::restart_on_wanted_binary", true) || !done) return;
        {
            std::lock_guard lock(core->mutex);
            // A recorded binary means that the profile is in use, so done joins the profile's
            // waiters.
            if (core->profile_binaries.contains(path)) {
                core->restart_waiters[std::string(path)].push_back(std::move(done));
                return;
            }
        }
        // Nothing has to stop first, so the answer is yes, but by a task: done does not run inside
        // this call.
        core->post([done = std::move(done)] { done(true); });
    }

private:
    ObjectCount m_count;
};

// Adds an observer to whichever of the core's lists the member pointer names, and returns a
// registration that takes it out again by id. A null observer or the scripted fault gives null and
// leaves the list as it was.
template <class T>
RefPtr<Registration> register_in(const std::shared_ptr<ModelCore>& core,
                                 std::vector<std::pair<std::uint64_t, RefPtr<T>>> ModelCore::*list,
                                 RefPtr<T> observer) {
    if (!observer || core->failing(Fault::manager_observer)) return nullptr;
    // The id and not the pointer identifies the entry, so one observer added twice has two
    // registrations that end separately.
    const auto id = core->next_observer_id.fetch_add(1);
    {
        std::lock_guard lock(core->mutex);
        ((*core).*list).emplace_back(id, std::move(observer));
    }
    return make_ref<ModelRegistration>(core, [core, list, id] {
        // Declared before the lock so that it is destroyed after it: the observer's last reference
        // may go here, and its destructor then runs without the core's mutex held.
        RefPtr<T> gone;
        std::lock_guard lock(core->mutex);
        std::erase_if((*core).*list, [&](auto& entry) {
            if (entry.first != id) return false;
            gone = std::move(entry.second);
            return true;
        });
    });
}

// Waits for the user's choice on conflicting rows and then completes the import. The first answer
// counts.
class ModelImportResolver final : public ImportConflictResolver {
public:
    ModelImportResolver(std::shared_ptr<ModelCore> core, RefPtr<CsvImportCallback> callback, CsvImportPlan plan)
        : m_count(std::move(core)), m_callback(std::move(callback)), m_plan(std::move(plan)) {}
    // The count starts from the plan's imported rows. With 5 imported and 3 conflicts, replace_all
    // reports 8, replace with two indices reports 7, and cancel reports 0; another action leaves
    // 5.
    void resolve(ImportConflictAction action, std::vector<std::int32_t> indices) override {
        if (m_done.exchange(true)) return;
        int imported = m_plan.imported;
        if (action == ImportConflictAction::replace_all) imported += static_cast<int>(m_plan.conflicts.size());
        if (action == ImportConflictAction::replace) imported += static_cast<int>(indices.size());
        if (action == ImportConflictAction::cancel) imported = 0;
        // Callback and plan are copied into the task, so the resolver may be released right after
        // answering.
        m_count.core()->post([callback = m_callback, imported, plan = m_plan] {
            callback->on_import_complete(imported, plan.failed, plan.failures);
        });
    }

private:
    ObjectCount m_count;
    RefPtr<CsvImportCallback> m_callback;
    CsvImportPlan m_plan;
    std::atomic<bool> m_done{false};
};

// Password manager over the core's list. Adding, updating and removing all pass through change,
// and reports to observers and visitors are posted.
class ModelPasswords final : public PasswordManager {
public:
    explicit ModelPasswords(std::shared_ptr<ModelCore> core) : m_count(std::move(core)) {}
    RefPtr<Registration> add_observer(RefPtr<PasswordObserver> observer) override {
        if (!core()->enter("PasswordManager::add_observer", true)) return nullptr;
        return register_in(core(), &ModelCore::password_observers, std::move(observer));
    }
    // The observer method handed to change also selects the operation, so the three calls differ
    // in nothing but their journal name and this pointer.
    int add_password(const RefPtr<PasswordEntry>& entry) override {
        return change("PasswordManager::add_password", entry, &PasswordObserver::on_password_added);
    }
    int update_password(const RefPtr<PasswordEntry>& entry) override {
        return change("PasswordManager::update_password", entry, &PasswordObserver::on_password_changed);
    }
    int remove_password(const RefPtr<PasswordEntry>& entry) override {
        return change("PasswordManager::remove_password", entry, &PasswordObserver::on_password_removed);
    }
    // Copies the list now and visits it in a task, so later changes to the list do not disturb the
    // visit. True means that the visitor will be called, false that it will not.
    bool visit_all(RefPtr<PasswordVisitor> visitor) override {
        if (!core()->enter("PasswordManager::visit_all", true) || !visitor || core()->failing(Fault::password_visit)) {
            return false;
        }
        std::vector<RefPtr<PasswordEntry>> entries;
        {
            std::lock_guard lock(core()->mutex);
            entries = core()->passwords;
        }
        core()->post([visitor, entries] {
            const int total = static_cast<int>(entries.size());
            for (int i = 0; i < total; ++i) {
                // A visitor can stop early by returning false, and on_visit_done still follows.
                // With an empty list it is the single call made.
                if (!visitor->visit(entries[static_cast<std::size_t>(i)], i, total)) break;
            }
            visitor->on_visit_done(true);
        });
        return true;
    }
    // The text is not parsed: the outcome comes from the plan given to set_csv_import, as it
    // stands at the time of this call.
    bool import_csv(std::string_view csv, RefPtr<CsvImportCallback> callback) override {
        (void)csv;
        if (!core()->enter("PasswordManager::import_csv", true) || !callback ||
            core()->failing(Fault::password_import)) {
            return false;
        }
        CsvImportPlan plan;
        {
            std::lock_guard lock(core()->mutex);
            plan = core()->csv_plan;
        }
        core()->post([core = core(), callback, plan] {
            // Without conflicts the import completes at once. Otherwise the callback gets a
            // resolver, and completion waits for its answer.
            if (plan.conflicts.empty()) {
                callback->on_import_complete(plan.imported, plan.failed, plan.failures);
                return;
            }
            callback->on_import_conflicts(plan.conflicts, make_ref<ModelImportResolver>(core, callback, plan));
        });
        return true;
    }

    // Compares the whole string, so the origin must be written exactly as it was stored.
    bool is_never_saved(std::string_view origin) override {
        if (!core()->enter("PasswordManager::is_never_saved", true)) return false;
        std::lock_guard lock(core()->mutex);
        return core()->never_saved.contains(std::string(origin));
    }
    // Adds an origin to the list. A scripted password result is returned before the origin is
    // looked at, and 1 stands for a refused call, another scheme or a full list.
    int set_never_saved(std::string_view origin) override {
        if (!core()->enter("PasswordManager::set_never_saved", true)) return 1;
        std::lock_guard lock(core()->mutex);
        if (core()->password_result != kPasswordOk) return core()->password_result;
        if (!origin.starts_with("https://") && !origin.starts_with("http://")) return 1;
        // The list holds at most 1000 origins. When it is full, a new one is refused, but one
        // already listed still gets kPasswordOk.
        if (core()->never_saved.size() >= 1000 && !core()->never_saved.contains(std::string(origin))) return 1;
        core()->never_saved.insert(std::string(origin));
        return kPasswordOk;
    }

private:
    const std::shared_ptr<ModelCore>& core() const { return m_count.core(); }

    // Shared path of add, update and remove. A refused call or a null entry gives 1, and a
    // scripted failure code is returned before the list is touched or an observer told. Otherwise
    // observers hear of the call even if the entry was not there before.
    int change(std::string_view call, const RefPtr<PasswordEntry>& entry,
               void (PasswordObserver::*notify)(const RefPtr<PasswordEntry>&)) {
        if (!core()->enter(call, true) || !entry) return 1;
        int code;
        std::vector<RefPtr<PasswordObserver>> observers;
        {
            std::lock_guard lock(core()->mutex);
            code = core()->password_result;
            if (code != kPasswordOk) return code;
            auto& list = core()->passwords;
            // URL and user name together identify an entry; the password and note do not count.
            auto same = [&](const RefPtr<PasswordEntry>& e) {
                return e->url() == entry->url() && e->username() == entry->username();
            };
            // Removing first makes an add of a known pair replace it, and an update of an unknown
            // pair add it, so the list keeps one entry per pair.
            std::erase_if(list, same);
            // The observer method tells the operations apart: everything but a removal puts the
            // entry back, now at the end.
            if (notify != &PasswordObserver::on_password_removed) list.push_back(entry);
            for (auto& [id, o] : core()->password_observers) observers.push_back(o);
        }
        // The task holds its own references, so an observer whose registration ends before it runs
        // still gets this report.
        core()->post([observers, entry, notify] {
            for (auto& o : observers) ((*o).*notify)(entry);
        });
        return code;
    }

    ObjectCount m_count;
};

// An icon made of ready PNG data per scale factor. A scale that is not in the map is not made from
// another one.
class ModelImage final : public Image {
public:
    ModelImage(std::shared_ptr<ModelCore> core, std::map<float, std::vector<std::uint8_t>> pngs, int size)
        : m_count(std::move(core)), m_pngs(std::move(pngs)), m_size(size) {}
    bool is_empty() override { return m_pngs.empty(); }
    // Reports the size as the base size times the scale, so 16 at scale 2 gives 32 by 32, without
    // looking into the PNG. With no image for the scale, w and h stay untouched.
    std::optional<std::vector<std::uint8_t>> as_png(float scale, bool with_transparency, int& w, int& h) override {
        (void)with_transparency;
        auto it = m_pngs.find(scale);
        if (it == m_pngs.end()) return std::nullopt;
        w = h = static_cast<int>(static_cast<float>(m_size) * scale);
        return it->second;
    }
    // Decodes the PNG, so here the size comes from the picture itself. A missing scale or
    // undecodable data gives an empty result and leaves w and h alone.
    std::vector<std::uint8_t> get_as_bitmap(float scale, ColorType color_type, AlphaType alpha_type, int& w,
                                            int& h) override {
        auto it = m_pngs.find(scale);
        if (it == m_pngs.end()) return {};
        auto bitmap = image::decode_png(it->second);
        if (!bitmap) return {};
        w = static_cast<int>(bitmap->width);
        h = static_cast<int>(bitmap->height);
        return convert_bitmap(*bitmap, color_type, alpha_type);
    }

private:
    ObjectCount m_count;
    std::map<float, std::vector<std::uint8_t>> m_pngs;
    int m_size;
};

// One extension as the engine hands it out: a copy of its record when it was
// handed out.
class ModelExtensionObject final : public Extension {
public:
    ModelExtensionObject(std::shared_ptr<ModelCore> core, ModelExtension record)
        : m_count(std::move(core)), m_record(std::move(record)) {}
    std::string id() override { return text("Extension::id", m_record.id); }
    std::string name() override { return text("Extension::name", m_record.name); }
    std::string short_name() override { return text("Extension::short_name", m_record.short_name); }
    std::string description() override { return text("Extension::description", m_record.description); }
    std::string version() override { return text("Extension::version", m_record.version); }
    std::string path() override { return text("Extension::path", m_record.path); }
    // Looks for exactly this size; there is no nearest match, and an unknown size gives an empty
    // path.
    std::string icon_path(int size) override {
        if (!m_count.core()->enter("Extension::icon_path", true)) return {};
        const auto it = m_record.icon_paths.find(size);
        return it == m_record.icon_paths.end() ? std::string() : it->second;
    }
    std::string homepage_url() override { return text("Extension::homepage_url", m_record.homepage_url); }
    // A call refused by enter reads as disabled.
    bool is_enabled() override { return m_count.core()->enter("Extension::is_enabled", true) && m_record.enabled; }
    std::uint32_t disable_reasons() override {
        return m_count.core()->enter("Extension::disable_reasons", true) ? m_record.disable_reasons : 0;
    }
    // The record can state a count of its own, which need not match its page lists; otherwise it
    // is the number of page kinds.
    std::uint32_t page_count() override {
        if (!m_count.core()->enter("Extension::page_count", true)) return 0;
        return m_record.page_count.value_or(static_cast<std::uint32_t>(m_record.page_kinds.size()));
    }
    // count is the room in kinds on entry and the number written on return: 2 with three kinds in
    // the record writes two. URLs and titles are appended in full whatever count says, after
    // anything the vectors already hold.
    void pages(std::vector<std::string>& urls, std::vector<std::string>& titles, std::uint32_t& count,
               std::int32_t* kinds) override {
        if (!m_count.core()->enter("Extension::pages", true)) {
            count = 0;
            return;
        }
        urls.insert(urls.end(), m_record.page_urls.begin(), m_record.page_urls.end());
        titles.insert(titles.end(), m_record.page_titles.begin(), m_record.page_titles.end());
        const std::uint32_t written =
            std::min<std::uint32_t>(count, static_cast<std::uint32_t>(m_record.page_kinds.size()));
        for (std::uint32_t i = 0; i < written; ++i) kinds[i] = m_record.page_kinds[i];
        count = written;
    }

private:
    // Common path of the text getters: journals the call under its name and gives an empty string
    // when it is refused.
    std::string text(std::string_view call, const std::string& value) {
        return m_count.core()->enter(call, true) ? value : std::string();
    }

    ObjectCount m_count;
    ModelExtension m_record;
};

// Copies the record into a new object, so a later change in the core does not show in it. Takes no
// lock itself and is also called with the core's mutex held.
RefPtr<Extension> extension_object_of(const std::shared_ptr<ModelCore>& core, const ModelExtension& record) {
    return make_ref<ModelExtensionObject>(core, record);
}

// The caller must hold the core's mutex. The copied references let it call the observers after
// unlocking.
std::vector<RefPtr<ExtensionObserver>> extension_observers_of(ModelCore& core) {
    std::vector<RefPtr<ExtensionObserver>> observers;
    for (auto& [id, o] : core.extension_observers) observers.push_back(o);
    return observers;
}

// Extension manager over the core's records. Calls that change a record post their report, so
// observers hear of it after the caller has its answer.
class ModelExtensions final : public ExtensionManager {
public:
    explicit ModelExtensions(std::shared_ptr<ModelCore> core) : m_count(std::move(core)) {}
    RefPtr<Registration> add_observer(RefPtr<ExtensionObserver> observer) override {
        if (!core()->enter("ExtensionManager::add_observer", true)) return nullptr;
        return register_in(core(), &ModelCore::extension_observers, std::move(observer));
    }
    // One handler at a time: a new one replaces the last, and null removes it.
    void set_shell_handler(RefPtr<ExtensionShellHandler> handler) override {
        if (!core()->enter("ExtensionManager::set_shell_handler", true)) return;
        std::lock_guard lock(core()->mutex);
        core()->shell_handler = std::move(handler);
    }
    // Visits within the call, unlike the password list. The records are copied and the lock is
    // gone before the first visit, so the visitor may call the manager again. Stopping early still
    // returns 1.
    int visit_all(RefPtr<ExtensionVisitor> visitor) override {
        if (!core()->enter("ExtensionManager::visit_all", true) || !visitor) return 0;
        if (core()->failing(Fault::extension_visit)) return 0;
        std::vector<ModelExtension> records;
        {
            std::lock_guard lock(core()->mutex);
            records = core()->extensions;
        }
        for (const auto& record : records) {
            if (!visitor->visit(extension_object_of(core(), record))) break;
        }
        return 1;
    }
    // Null for an unknown id as well as for a refused call.
    RefPtr<Extension> get(std::string_view id) override {
        if (!core()->enter("ExtensionManager::get", true)) return nullptr;
        std::lock_guard lock(core()->mutex);
        if (auto* e = find(id)) return extension_object_of(core(), *e);
        return nullptr;
    }
    // An unknown id gives 1 before the scripted status is considered. Either failure leaves the
    // record unchanged and reports nothing.
    int set_enabled(std::string_view id, bool enabled) override {
        if (!core()->enter("ExtensionManager::set_enabled", true)) return 1;
        std::lock_guard lock(core()->mutex);
        auto* e = find(id);
        if (!e) return 1;
        if (core()->extension_status != kExtensionOk) return core()->extension_status;
        e->enabled = enabled;
        if (enabled) {
            // Enabling clears all reasons, while disabling adds the lowest bit and keeps the
            // others: reasons 4 become 5 when disabled and 0 when enabled.
            e->disable_reasons = 0;
        } else {
            e->disable_reasons |= 1u;
        }
        // Comes after the change, because the report carries a copy of the record as it is now.
        report_later(*e,
                     enabled ? &ExtensionObserver::on_extension_enabled : &ExtensionObserver::on_extension_disabled);
        return kExtensionOk;
    }
    int uninstall(std::string_view id) override {
        if (!core()->enter("ExtensionManager::uninstall", true)) return 1;
        std::lock_guard lock(core()->mutex);
        auto* e = find(id);
        if (!e) return 1;
        if (core()->extension_status != kExtensionOk) return core()->extension_status;
        // Must come before the erase: e points into the list, and the report needs the record's
        // copy while it is still there.
        report_later(*e, &ExtensionObserver::on_extension_uninstalled);
        std::erase_if(core()->extensions, [&](const ModelExtension& x) { return x.id == id; });
        return kExtensionOk;
    }
    // Returns the record's scripted answer and notes the popup as open. An answer of 0 opens
    // nothing, and without a browser the answer is given but no popup is noted.
    int open_action_popup(const RefPtr<Browser>& browser, std::string_view id, Rect anchor) override {
        (void)anchor;
        if (!core()->enter("ExtensionManager::open_action_popup", true)) return 0;
        std::lock_guard lock(core()->mutex);
        auto* e = find(id);
        if (!e || e->popup_answer == 0) return 0;
        if (browser) {
            auto& open = core()->extension_popups[browser->identifier()];
            // Opening the same popup twice keeps one entry, so the count from
            // close_all_action_popups is right.
            if (std::find(open.begin(), open.end(), id) == open.end()) open.emplace_back(id);
        }
        return e->popup_answer;
    }
    // 1 if the popup was open in this browser, 0 otherwise.
    int close_action_popup(const RefPtr<Browser>& browser, std::string_view id) override {
        if (!core()->enter("ExtensionManager::close_action_popup", true) || !browser) return 0;
        std::lock_guard lock(core()->mutex);
        const auto it = core()->extension_popups.find(browser->identifier());
        if (it == core()->extension_popups.end()) return 0;
        const auto erased = std::erase(it->second, std::string(id));
        // An emptied list is removed, so the map holds just browsers with an open popup.
        if (it->second.empty()) core()->extension_popups.erase(it);
        return erased == 0 ? 0 : 1;
    }
    // Returns how many popups were open. The size is read before the erase, which ends the
    // iterator.
    int close_all_action_popups(const RefPtr<Browser>& browser) override {
        if (!core()->enter("ExtensionManager::close_all_action_popups", true) || !browser) return 0;
        std::lock_guard lock(core()->mutex);
        const auto it = core()->extension_popups.find(browser->identifier());
        if (it == core()->extension_popups.end()) return 0;
        const int closed = static_cast<int>(it->second.size());
        core()->extension_popups.erase(it);
        return closed;
    }
    // Answers from the record and changes nothing; an unknown id gives 0.
    int click_action(const RefPtr<Browser>& browser, std::string_view id, Rect anchor) override {
        (void)browser, (void)anchor;
        if (!core()->enter("ExtensionManager::click_action", true)) return 0;
        std::lock_guard lock(core()->mutex);
        auto* e = find(id);
        return e ? e->click_answer : 0;
    }
    // Null when the extension is unknown or has no icon. An extension with the icon flag but no
    // PNG data gives an image that is empty.
    RefPtr<Image> action_icon(const RefPtr<Browser>& browser, std::string_view id) override {
        (void)browser;
        if (!core()->enter("ExtensionManager::action_icon", true)) return nullptr;
        std::lock_guard lock(core()->mutex);
        auto* e = find(id);
        if (!e || !e->has_icon) return nullptr;
        return make_ref<ModelImage>(core(), e->icon_pngs, e->icon_pixel_size);
    }
    // With 0 the output values stay as the caller left them. A badge whose text is set but empty
    // still counts as a badge and gives 1.
    int action_badge(const RefPtr<Browser>& browser, std::string_view id, std::string& text, std::uint32_t& text_color,
                     std::uint32_t& background_color) override {
        (void)browser;
        if (!core()->enter("ExtensionManager::action_badge", true)) return 0;
        std::lock_guard lock(core()->mutex);
        auto* e = find(id);
        if (!e || !e->badge_text) return 0;
        text = *e->badge_text;
        text_color = e->badge_text_color;
        background_color = e->badge_background;
        return 1;
    }
    // The menu comes as the record's JSON text, unparsed; an unknown id gives an empty string.
    std::string action_context_menu(const RefPtr<Browser>& browser, std::string_view id) override {
        (void)browser;
        if (!core()->enter("ExtensionManager::action_context_menu", true)) return {};
        std::lock_guard lock(core()->mutex);
        auto* e = find(id);
        return e ? e->menu_json : std::string();
    }
    // Only looks the item up in the record's list of runnable ones; nothing is carried out.
    int execute_action_context_menu(const RefPtr<Browser>& browser, std::string_view id,
                                    std::string_view item_id) override {
        (void)browser;
        if (!core()->enter("ExtensionManager::execute_action_context_menu", true)) return 0;
        std::lock_guard lock(core()->mutex);
        auto* e = find(id);
        return e && std::find(e->runnable_items.begin(), e->runnable_items.end(), item_id) != e->runnable_items.end()
                   ? 1
                   : 0;
    }

private:
    const std::shared_ptr<ModelCore>& core() const { return m_count.core(); }
    // The caller must hold the core's mutex. The pointer leads into the list and is good until the
    // list changes or the lock goes.
    ModelExtension* find(std::string_view id) {
        for (auto& e : core()->extensions) {
            if (e.id == id) return &e;
        }
        return nullptr;
    }
    // Called under the core's mutex: the report runs after the answer.
    void report_later(const ModelExtension& record, void (ExtensionObserver::*report)(const RefPtr<Extension>&)) {
        // The captures are made here, under the caller's lock, so record and observers are those
        // of this moment. The observers then share one object made in the task.
        core()->post([core = core(), record, report, observers = extension_observers_of(*core())] {
            auto object = extension_object_of(core, record);
            for (const auto& o : observers) ((*o).*report)(object);
        });
    }

    ObjectCount m_count;
};

class ModelNotifications final : public NotificationManager {
public:
    explicit ModelNotifications(std::shared_ptr<ModelCore> core) : m_count(std::move(core)) {}
    RefPtr<Registration> add_observer(RefPtr<WebNotificationObserver> observer) override {
        if (!m_count.core()->enter("NotificationManager::add_observer", true)) return nullptr;
        return register_in(m_count.core(), &ModelCore::notification_observers, std::move(observer));
    }
    // Notes the user's action for notification_actions and does nothing else. It is accepted from
    // any thread.
    void notification_action(std::string_view origin, std::string_view id, NotificationAction action) override {
        if (!m_count.core()->enter("NotificationManager::notification_action", false)) return;
        std::lock_guard lock(m_count.core()->mutex);
        m_count.core()->notification_actions.push_back({std::string(origin), std::string(id), action});
    }

private:
    ObjectCount m_count;
};

}  // namespace

// ---- ModelEngine --------------------------------------------------------------

namespace {

// Assigns the whole table, so names known before are lost. It runs in the constructor, ahead of
// add_known_preference.
void add_default_preferences(ModelCore& core) {
    core.known_prefs = {
        {"browser.confirm_to_quit", ValueType::boolean},
        {"performance_tuning.battery_saver_mode.state", ValueType::integer},
        {"session.restore_on_startup", ValueType::integer},
        {"download_bubble.partial_view_enabled", ValueType::boolean},
        {"download.prompt_for_download", ValueType::boolean},
    };
}

}  // namespace

ModelEngine::ModelEngine(std::shared_ptr<UiLoop> loop, std::shared_ptr<ModelCore> core)
    : Engine(std::move(loop)), m_core(std::move(core)) {
    add_default_preferences(*m_core);
}

// Builds an engine that needs no shell: it has a loop of its own, driven by pump, and a window
// server with one 1920 by 1080 screen at scale 1.
std::shared_ptr<ModelEngine> ModelEngine::standalone(std::shared_ptr<runtime::Clock> clock) {
    auto loop = std::make_shared<StandaloneUiLoop>(clock);
    loop->start_pumped();
    auto core = std::make_shared<ModelCore>();
    core->loop = loop;
    // A plain pointer beside the owning core->loop, which keeps the object alive for as long as
    // the core does.
    core->standalone = loop.get();
    // Weak, so the window server's posting function does not keep the loop alive. Once the loop is
    // gone it returns false.
    std::weak_ptr<UiLoop> weak = loop;
    core->own_server = std::make_unique<windowing::WindowServer>(
        clock,
        [weak](runtime::Task task) {
            auto l = weak.lock();
            return l && l->post(task);
        },
        std::vector<windowing::Screen>{windowing::Screen{windowing::Rect{0, 0, 1920, 1080}, 1.0}});
    core->server = core->own_server.get();
    return std::shared_ptr<ModelEngine>(new ModelEngine(loop, core));
}

// Builds an engine on the shell's own loop and window server; the core borrows the server and does
// not own it.
std::shared_ptr<ModelEngine> ModelEngine::on_shell(shell::AppHandle app) {
    auto core = std::make_shared<ModelCore>();
    // Taken before app is moved into the loop below.
    core->server = &app.window_server();
    auto loop = std::make_shared<ShellUiLoop>(std::move(app));
    core->loop = loop;
    return std::shared_ptr<ModelEngine>(new ModelEngine(loop, core));
}

ModelEngine::~ModelEngine() {
    // What the engine still holds goes now; with the engine gone from the
    // slot, objects released here are destroyed in place.
    std::lock_guard lock(m_core->mutex);
    m_core->held_contexts.clear();
    m_core->held_replies.clear();
    m_core->password_observers.clear();
    m_core->extension_observers.clear();
    m_core->notification_observers.clear();
    m_core->open_menus.clear();  // context menu
    m_core->shell_handler.reset();
    m_core->passwords.clear();
}

bool ModelEngine::currently_on(ThreadId thread) const { return Engine::currently_on(thread); }

// Posting is allowed from any thread, so enter is called for the journal and its result is not
// needed.
bool ModelEngine::post_task(ThreadId thread, RefPtr<Task> task) {
    m_core->enter("cef_post_task", false);
    return Engine::post_task(thread, std::move(task));
}

bool ModelEngine::post_delayed_task(ThreadId thread, RefPtr<Task> task, std::int64_t delay_ms) {
    m_core->enter("cef_post_delayed_task", false);
    return Engine::post_delayed_task(thread, std::move(task), delay_ms);
}

// Creates a browser view unless the call is refused or scripted to fail, in which case the caller
// gets null. The settings have no influence on it.
RefPtr<BrowserView> ModelEngine::browser_view_create(RefPtr<Client> client, std::string_view url,
                                                     const BrowserSettings& settings,
                                                     RefPtr<RequestContext> request_context,
                                                     RefPtr<BrowserViewDelegate> delegate) {
    (void)settings;
    if (!m_core->enter("cef_browser_view_create", true) || m_core->failing(Fault::browser_view_create)) {
        return nullptr;
    }
    return make_browser_view(m_core, std::move(client), std::string(url), std::move(request_context),
                             std::move(delegate));
}

// Same checks as for a browser view, with a fault of its own.
RefPtr<Window> ModelEngine::window_create_top_level(RefPtr<WindowDelegate> delegate) {
    if (!m_core->enter("cef_window_create_top_level", true) || m_core->failing(Fault::window_create)) {
        return nullptr;
    }
    return make_window(m_core, std::move(delegate));
}

// Creates a context and reports its initialisation to the handler as the scripted mode says: by a
// task, with null, when released later, or not at all.
RefPtr<RequestContext> ModelEngine::request_context_create_context(const RequestContextSettings& settings,
                                                                   RefPtr<RequestContextHandler> handler) {
    if (!m_core->enter("cef_request_context_create_context", true)) return nullptr;
    ContextInit init;
    {
        std::lock_guard lock(m_core->mutex);
        // Copied out so that the lock is free again before the context is made and tasks are
        // posted.
        init = m_core->context_init;
    }
    if (init == ContextInit::creation_fails) return nullptr;
    auto context = make_ref<ModelContext>(m_core, settings);
    switch (init) {
        case ContextInit::immediate:
            // Even the immediate mode goes through a task, which holds references to both the
            // handler and the context.
            if (handler) m_core->post([handler, context] { handler->on_request_context_initialized(context); });
            break;
        case ContextInit::without_context:
            // The caller still gets a working context, but the handler is told null.
            if (handler) m_core->post([handler] { handler->on_request_context_initialized(nullptr); });
            break;
        case ContextInit::held: {
            std::lock_guard lock(m_core->mutex);
            // Kept with its handler, which may be null, until release_held_contexts.
            m_core->held_contexts.emplace_back(context, handler);
            break;
        }
        // never returns the context without a word to the handler. creation_fails has already
        // returned above and is listed to keep the switch complete.
        case ContextInit::never:
        case ContextInit::creation_fails: break;
    }
    return context;
}

// Each call makes a new front object over the core. A manager set absent gives null, as on the
// other getters below.
RefPtr<PreferenceManager> ModelEngine::preference_manager_get_global() {
    if (!m_core->enter("cef_preference_manager_get_global", true) || m_core->absent_manager(Manager::preference)) {
        return nullptr;
    }
    return make_ref<ModelPreferences>(m_core);
}

RefPtr<ProfileManager> ModelEngine::profile_manager_get_global() {
    if (!m_core->enter("cef_profile_manager_get_global", true) || m_core->absent_manager(Manager::profile)) {
        return nullptr;
    }
    return make_ref<ModelProfiles>(m_core);
}

RefPtr<PasswordManager> ModelEngine::password_manager_get_global() {
    if (!m_core->enter("cef_password_manager_get_global", true) || m_core->absent_manager(Manager::password)) {
        return nullptr;
    }
    {
        std::lock_guard lock(m_core->mutex);
        // An installed manager stands in for the built-in one, but one set absent still gives null
        // above.
        if (m_core->installed_passwords) return m_core->installed_passwords;
    }
    return make_ref<ModelPasswords>(m_core);
}

// Null brings the built-in manager back for later calls; objects already handed out stay as they
// are.
void ModelEngine::install_password_manager(RefPtr<PasswordManager> manager) {
    std::lock_guard lock(m_core->mutex);
    m_core->installed_passwords = std::move(manager);
}

RefPtr<ExtensionManager> ModelEngine::extension_manager_get_global() {
    if (!m_core->enter("cef_extension_manager_get_global", true) || m_core->absent_manager(Manager::extension)) {
        return nullptr;
    }
    return make_ref<ModelExtensions>(m_core);
}

RefPtr<NotificationManager> ModelEngine::notification_manager_get_global() {
    if (!m_core->enter("cef_notification_manager_get_global", true) || m_core->absent_manager(Manager::notification)) {
        return nullptr;
    }
    return make_ref<ModelNotifications>(m_core);
}

// Accepted from any thread, as enter is told here; the scripted fault is what makes it null.
RefPtr<Value> ModelEngine::value_create() {
    m_core->enter("cef_value_create", false);
    if (m_core->failing(Fault::value_create)) return nullptr;
    return Engine::value_create();
}

// Builds a plain entry and stores nothing: it joins the list through add_password or
// update_password.
RefPtr<PasswordEntry> ModelEngine::password_entry_create(std::string_view url, std::string_view username,
                                                         std::string_view password, std::string_view note) {
    m_core->enter("cef_password_entry_create", false);
    if (m_core->failing(Fault::password_entry_create)) return nullptr;
    return Engine::password_entry_create(url, username, password, note);
}

void ModelEngine::shutdown() {
    // The flag goes up before the base class shuts down, so code that runs during the shutdown
    // already sees it.
    m_core->shut_down.store(true);
    Engine::shutdown();
}

// Starts from the base engine's counts and lets the core fill in its own.
EngineCounts ModelEngine::counts() const {
    EngineCounts out = Engine::counts();
    m_core->fill(out);
    return out;
}

StandaloneUiLoop* ModelEngine::standalone_loop() const { return m_core->standalone; }

// Runs the standalone loop and returns its result; without such a loop it returns 0.
std::size_t ModelEngine::pump() { return m_core->standalone ? m_core->standalone->pump() : 0; }

// The core's own server when standalone, otherwise the shell's.
windowing::WindowServer& ModelEngine::window_server() const { return *m_core->server; }

// Applies to contexts created from now on; those already held stay held.
void ModelEngine::set_context_init(ContextInit init) {
    std::lock_guard lock(m_core->mutex);
    m_core->context_init = init;
}

// Posts the initialisation for the contexts held so far. The result counts those without a handler
// too, although nothing is posted for them.
std::size_t ModelEngine::release_held_contexts() {
    std::vector<std::pair<RefPtr<ModelContext>, RefPtr<RequestContextHandler>>> held;
    {
        std::lock_guard lock(m_core->mutex);
        // Swapping empties the core's list in one step, so a second release does not report the
        // same contexts again.
        held.swap(m_core->held_contexts);
    }
    for (auto& [context, handler] : held) {
        if (!handler) continue;
        RefPtr<RequestContext> ctx = context;
        m_core->post([handler, ctx] { handler->on_request_context_initialized(ctx); });
    }
    return held.size();
}

// One plan per URL; a new one takes the place of the old.
void ModelEngine::script_load(std::string url, LoadPlan plan) {
    std::lock_guard lock(m_core->mutex);
    m_core->plans[std::move(url)] = std::move(plan);
}

void ModelEngine::set_never_closes(bool never) {
    std::lock_guard lock(m_core->mutex);
    m_core->never_closes = never;
}

void ModelEngine::set_beforeunload_keeps(bool keeps) {
    std::lock_guard lock(m_core->mutex);
    m_core->beforeunload_keeps = keeps;
}

// One answer per method: a new one replaces the last, unlike the failures below, which queue up.
void ModelEngine::set_dev_tools_answer(std::string method, DevToolsAnswer answer) {
    std::lock_guard lock(m_core->mutex);
    m_core->answers[std::move(method)] = std::move(answer);
}

// Appends, so several failures for one method are kept in the order they were queued.
void ModelEngine::queue_dev_tools_failure(std::string method, std::string error_payload) {
    std::lock_guard lock(m_core->mutex);
    m_core->failures[std::move(method)].push_back(std::move(error_payload));
}

// Marks a method as held or not. Ending the hold leaves replies that are already parked where they
// are; release_held_replies delivers them.
void ModelEngine::hold_dev_tools_replies(std::string method, bool hold) {
    std::lock_guard lock(m_core->mutex);
    if (hold) {
        m_core->held_methods.insert(std::move(method));
    } else {
        m_core->held_methods.erase(method);
    }
}

// Posts the parked replies of all methods, in order, and returns their number. Methods still
// marked as held stay marked.
std::size_t ModelEngine::release_held_replies() {
    std::vector<HeldReply> held;
    {
        std::lock_guard lock(m_core->mutex);
        held.swap(m_core->held_replies);
    }
    // Each task gets its own copy of the reply, because the local list is gone when the task runs.
    for (auto& reply : held) m_core->post([core = m_core, reply] { deliver_reply(core, reply); });
    return held.size();
}

std::vector<std::int32_t> ModelEngine::browser_ids() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->browser_order;
}

// A fault lasts until it is switched off again; it is not used up by the call it makes fail.
void ModelEngine::fail(Fault fault, bool failing) {
    std::lock_guard lock(m_core->mutex);
    if (failing) {
        m_core->faults.insert(fault);
    } else {
        m_core->faults.erase(fault);
    }
}

// Affects the next request for the manager, not objects that were handed out before.
void ModelEngine::set_manager_absent(Manager manager, bool absent) {
    std::lock_guard lock(m_core->mutex);
    if (absent) {
        m_core->absent.insert(manager);
    } else {
        m_core->absent.erase(manager);
    }
}

// Replaces the whole set. set_content_setting then returns false for these types and stores
// nothing.
void ModelEngine::set_unappliable_content_types(std::set<int> types) {
    std::lock_guard lock(m_core->mutex);
    m_core->unappliable = std::move(types);
}

void ModelEngine::inject_site_permission(const RefPtr<RequestContext>& context, std::string_view url, int type,
                                         int value, bool is_default, bool is_managed, bool is_embargoed) {
    if (!context) return;
    // The cast is unchecked, so the context must be one that this model created.
    static_cast<ModelContext*>(context.get())
        ->inject(url, PermissionEntry{type, value, is_default, is_managed, is_embargoed});
}

// A name that is already known gets the new type, while values stored under the old one stay.
void ModelEngine::add_known_preference(std::string name, ValueType type) {
    std::lock_guard lock(m_core->mutex);
    m_core->known_prefs[std::move(name)] = type;
}

// Reads what a test wants to check without going through enter, so the journal does not show it. A
// null context means the global store, and an unset name gives null.
RefPtr<Value> ModelEngine::preference(const RefPtr<RequestContext>& context, std::string_view name) const {
    if (context) return static_cast<ModelContext*>(context.get())->preference(name);
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->global_prefs.find(name);
    return it == m_core->global_prefs.end() ? nullptr : it->second;
}

// Read once at the start of each deletion, so it must be set before delete_profile is called.
void ModelEngine::set_profile_deletion(ProfileDeletion mode) {
    std::lock_guard lock(m_core->mutex);
    m_core->deletion = mode;
}

// Paths in the order they were asked for, with repeats, whether the deletion worked or not.
std::vector<std::string> ModelEngine::deleted_profiles() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->deleted;
}

// No value means that no binary is recorded for this cache path.
std::optional<ModelBinary> ModelEngine::profile_binary(std::string_view cache_path) const {
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->profile_binaries.find(cache_path);
    if (it == m_core->profile_binaries.end()) return std::nullopt;
    return it->second;
}

// With a code other than kPasswordOk, changes to the passwords and to the never-saved list return
// that code and leave the data alone.
void ModelEngine::set_password_result(int code) {
    std::lock_guard lock(m_core->mutex);
    m_core->password_result = code;
}

// The list is a copy, but the entries are the same objects the core holds.
std::vector<RefPtr<PasswordEntry>> ModelEngine::passwords() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->passwords;
}

// Used by each later import until it is replaced. A resolver already handed out keeps the plan it
// was made with.
void ModelEngine::set_csv_import(CsvImportPlan plan) {
    std::lock_guard lock(m_core->mutex);
    m_core->csv_plan = std::move(plan);
}

// Puts the record into the list and calls the observers directly, on the calling thread, before it
// returns. is_update is passed on as given and not derived from whether the id was known.
void ModelEngine::install_extension(ModelExtension extension, bool is_update) {
    std::vector<RefPtr<ExtensionObserver>> observers;
    {
        std::lock_guard lock(m_core->mutex);
        auto& all = m_core->extensions;
        // A known id is overwritten in place, so the extension keeps its position in the order of
        // visits.
        const auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.id == extension.id; });
        if (it == all.end()) {
            all.push_back(extension);
        } else {
            *it = extension;
        }
        // Collected in the same locked block as the change, as extension_observers_of requires.
        observers = extension_observers_of(*m_core);
    }
    auto object = extension_object_of(m_core, extension);
    for (auto& o : observers) o->on_extension_installed(object, is_update);
}

// Changes the record like install_extension, but tells no observer.
void ModelEngine::set_extension(ModelExtension extension) {
    std::lock_guard lock(m_core->mutex);
    auto& all = m_core->extensions;
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.id == extension.id; });
    if (it == all.end()) {
        all.push_back(std::move(extension));
    } else {
        *it = std::move(extension);
    }
}

// Passes the error on to the observers and leaves the list of extensions alone. Path and error may
// each be missing.
void ModelEngine::report_extension_load_error(std::optional<std::string> path, std::optional<std::string> error,
                                              int code) {
    std::vector<RefPtr<ExtensionObserver>> observers;
    {
        std::lock_guard lock(m_core->mutex);
        observers = extension_observers_of(*m_core);
    }
    for (auto& o : observers) o->on_extension_load_error(path, error, code);
}

RefPtr<ExtensionShellHandler> ModelEngine::extension_shell_handler() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->shell_handler;
}

// Gives the same kind of object as the manager's get, but without a journal entry or a thread
// check.
RefPtr<Extension> ModelEngine::extension_object(std::string_view id) {
    std::lock_guard lock(m_core->mutex);
    for (const auto& e : m_core->extensions) {
        if (e.id == id) return extension_object_of(m_core, e);
    }
    return nullptr;
}

// The handler is fetched and the lock released before the call, so it may use the manager. An
// unknown id reaches it as a null extension.
void ModelEngine::update_extension_action(std::string_view id, const RefPtr<Browser>& browser) {
    auto handler = extension_shell_handler();
    if (handler) handler->on_extension_action_updated(extension_object(id), browser);
}

// Ids in the order the popups were opened; empty when the browser has none open.
std::vector<std::string> ModelEngine::open_extension_popups(std::int32_t browser_id) const {
    std::lock_guard lock(m_core->mutex);
    const auto it = m_core->extension_popups.find(browser_id);
    return it == m_core->extension_popups.end() ? std::vector<std::string>() : it->second;
}

// With a status other than kExtensionOk, set_enabled and uninstall return it for known ids and
// change nothing.
void ModelEngine::set_extension_status(int status) {
    std::lock_guard lock(m_core->mutex);
    m_core->extension_status = status;
}

// Calls the observers directly on the calling thread. They get a pointer to the caller's
// notification, which this function does not keep alive after it returns.
void ModelEngine::raise_notification(const WebNotification& notification) {
    std::vector<RefPtr<WebNotificationObserver>> observers;
    {
        std::lock_guard lock(m_core->mutex);
        for (auto& [id, o] : m_core->notification_observers) observers.push_back(o);
    }
    for (auto& o : observers) o->on_notification_received(&notification);
}

// Only reports the closing; the engine keeps no list of open notifications that would have to
// change.
void ModelEngine::close_notification(const WebNotification& notification) {
    std::vector<RefPtr<WebNotificationObserver>> observers;
    {
        std::lock_guard lock(m_core->mutex);
        for (auto& [id, o] : m_core->notification_observers) observers.push_back(o);
    }
    for (auto& o : observers) o->on_notification_closed(notification);
}

std::vector<ModelNotificationAction> ModelEngine::notification_actions() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->notification_actions;
}

// Reports a received notification with a null pointer, so that a test can see how observers cope
// with one.
void ModelEngine::raise_absent_notification() {
    std::vector<RefPtr<WebNotificationObserver>> observers;
    {
        std::lock_guard lock(m_core->mutex);
        for (auto& [id, o] : m_core->notification_observers) observers.push_back(o);
    }
    for (auto& o : observers) o->on_notification_received(nullptr);
}

void ModelEngine::set_strict(bool strict) {
    // The journal's mutex and not the core's, because enter reads this flag under it.
    std::lock_guard lock(m_core->journal_mutex);
    m_core->strict = strict;
}

// Switching off keeps what the journal already holds, and violations are still noted.
void ModelEngine::set_recording(bool recording) {
    std::lock_guard lock(m_core->journal_mutex);
    m_core->recording = recording;
}

// A copy, in the order the calls came in, which later calls do not change.
std::vector<CallRecord> ModelEngine::journal() const {
    std::lock_guard lock(m_core->journal_mutex);
    return m_core->journal;
}

// One text for each refused call; they come up in strict mode only.
std::vector<std::string> ModelEngine::violations() const {
    std::lock_guard lock(m_core->journal_mutex);
    return m_core->violations;
}

// favicons

void ModelEngine::script_image(std::string url, ImagePlan plan) {
    std::lock_guard lock(m_core->mutex);
    // A second plan for the same URL replaces the first.
    m_core->image_plans.insert_or_assign(std::move(url), std::move(plan));
}

std::vector<ImageRequest> ModelEngine::image_requests() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->image_requests;
}

// Adds up the image callbacks still waiting in the browsers the core lists by id; a browser no
// longer listed does not count.
std::size_t ModelEngine::pending_image_callbacks() const {
    std::lock_guard lock(m_core->mutex);
    std::size_t n = 0;
    for (const auto& [id, state] : m_core->browsers_by_id) n += state->pending_images.size();
    return n;
}

}  // namespace bc::platform::cef::model
