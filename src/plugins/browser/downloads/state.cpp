/*
 * Keeps the download records findable by download id and by the engine's id, and hands out the
 * services installed by the layer above. Inserting and erasing change both maps of the records
 * together. Readers get copies made under a mutex, so nothing they hold points into guarded data.
 */
#include "plugins/browser/downloads/state.hpp"

#include <fmt/format.h>

#include "runtime/exit_phase/exit_phase.hpp"

namespace bc::plugins::browser::downloads::state {
namespace {

Services with_fallbacks(Services s) {
    // Without an installed answer, work is blocked from the Preparing phase on, phases after it
    // included.
    if (!s.blocks_new_work) {
        s.blocks_new_work = [] {
            return runtime::exit_phase::current_phase() >= runtime::exit_phase::ExitPhase::Preparing;
        };
    }
    if (!s.tab_owner) s.tab_owner = [](std::string_view) { return std::optional<TabOwnerAnswer>(); };
    if (!s.is_agent_read) s.is_agent_read = [](std::string_view) { return false; };
    if (!s.register_tab_download) s.register_tab_download = [](std::string_view, std::string) {};
    if (!s.remove_tab_download) s.remove_tab_download = [](std::string_view, std::string_view) {};
    if (!s.should_report_download_only) s.should_report_download_only = [](std::string_view) { return false; };
    if (!s.active_context) s.active_context = [] { return std::optional<std::string>(); };
    if (!s.notify_browser_gone) s.notify_browser_gone = [] {};
    if (!s.extension_manager_present) s.extension_manager_present = [] { return false; };
    if (!s.application) s.application = [] { return events::Application(); };
    return s;
}

}  // namespace

std::string DownloadOwner::display() const {
    return fmt::format("context '{}' (profile '{}')", context_id, profile_id);
}

std::size_t DownloadOwnerHash::operator()(const DownloadOwner& o) const {
    const std::size_t a = std::hash<std::string>{}(o.context_id);
    // The mixing keeps owners whose two ids are equal apart; a plain xor of the two hashes would
    // give 0 for each of them.
    return a ^ (std::hash<std::string>{}(o.profile_id) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

void Metas::insert_or_assign(const std::string& id, DownloadMeta meta) {
    // Dropping the old record first removes its index entry too; a plain overwrite would leave the
    // id indexed twice.
    if (auto it = m_by_id.find(id); it != m_by_id.end()) erase(it);
    // Must come before the move below, which empties the profile id used as key.
    m_by_engine.emplace(std::pair{meta.profile_id, meta.internal_id}, id);
    m_by_id.insert_or_assign(id, std::move(meta));
}

void Metas::erase(iterator it) {
    auto [from, to] = m_by_engine.equal_range(std::pair{it->second.profile_id, it->second.internal_id});
    // Several records may share a profile and engine id, so the entry to drop is the one that
    // names this download id.
    for (auto e = from; e != to; ++e) {
        if (e->second == it->first) {
            m_by_engine.erase(e);
            // The erase made `e` invalid, so the loop can't go on.
            break;
        }
    }
    m_by_id.erase(it);
}

const DownloadMeta* Metas::by_internal(std::string_view profile_id, std::uint32_t internal_id) const {
    auto it = m_by_engine.find(std::pair{std::string(profile_id), internal_id});
    if (it == m_by_engine.end()) return nullptr;
    auto found = m_by_id.find(it->second);
    return found == m_by_id.end() ? nullptr : &found->second;
}

Registries::Registries() : m_services(with_fallbacks({})) {}

std::optional<DownloadMeta> Registries::meta_by_internal(std::string_view profile_id, std::uint32_t internal_id) {
    std::lock_guard lock(metas.mutex);
    // Copied while the lock is held: the pointer could dangle once another thread erases the
    // record.
    if (const auto* m = metas.value.by_internal(profile_id, internal_id)) return *m;
    return std::nullopt;
}

void Registries::install(Services services) {
    // Fallbacks are filled in before the lock, which then covers just the swap-in.
    auto s = with_fallbacks(std::move(services));
    std::lock_guard lock(m_services_mutex);
    m_services = std::move(s);
}

Services Registries::services() const {
    std::lock_guard lock(m_services_mutex);
    return m_services;
}

events::Application Registries::application() const {
    events::ApplicationSource source;
    {
        std::lock_guard lock(m_services_mutex);
        source = m_services.application;
    }
    // Asked outside the lock: the answer takes the tab registry's slot lock.
    return source();
}

}  // namespace bc::plugins::browser::downloads::state
