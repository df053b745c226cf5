/*
 * Stamps an open folder by its device, inode and two times, and keeps a few large listings in
 * memory under those stamps. A reader looks at the folder before and after reading it and passes
 * both looks to keep; a later look's stamp then lets find answer without another read. An order
 * can be added only to a listing already kept, so keep_sorted comes after keep. One mutex guards
 * the entries, the use clock, the counter and the settle time.
 */
#include "plugins/files/file_metadata/folder_names.hpp"

#include <algorithm>
#include <utility>

#include <sys/vfs.h>

namespace bc::plugins::files::file_metadata {

namespace fs = platform::os::fs;

namespace {

bool same_time(const fs::Timestamp& a, const fs::Timestamp& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// File systems on this machine's disks or memory, whose folders' times the
// kernel sets from its own clock at every change of their entries. Network
// and user-space file systems may show a server's times, or cached ones.
bool times_show_every_change(long type) {
    // Where long has 32 bits, 0x9123683E arrives as a negative number; the unsigned cast makes it
    // match its case again.
    switch (static_cast<unsigned long>(type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
            return true;
        default: return false;
    }
}

std::chrono::system_clock::time_point time_point_of(const fs::Timestamp& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanoseconds)));
}

}  // namespace

bool FolderStamp::operator==(const FolderStamp& other) const {
    return device == other.device && inode == other.inode && same_time(modified, other.modified) &&
           same_time(changed, other.changed);
}

std::optional<FolderLook> look_at_folder(int fd) {
    auto st = fs::status_of(fd);
    if (!st) return std::nullopt;
    struct statfs sfs {};
    // A failed fstatfs still yields a stamp, but an untrusted one, which keep refuses.
    const bool local = ::fstatfs(fd, &sfs) == 0 && times_show_every_change(static_cast<long>(sfs.f_type));
    return FolderLook{FolderStamp{st->device, st->inode, st->modified, st->changed}, local};
}

bool same_sort(const NameOrder& a, const NameOrder& b) { return a.descending == b.descending && a.ranks == b.ranks; }

FolderNamesCache& FolderNamesCache::instance() {
    static FolderNamesCache cache;
    return cache;
}

std::optional<FolderNamesCache::Kept> FolderNamesCache::find(const FolderStamp& stamp) {
    std::lock_guard lock(m_mutex);
    for (Entry& entry : m_entries) {
        if (entry.stamp.device != stamp.device || entry.stamp.inode != stamp.inode) continue;
        // keep leaves at most one entry per folder, so the search can end at a stale one.
        if (!(entry.stamp == stamp)) return std::nullopt;
        entry.used = ++m_clock;
        ++m_served;
        // The copy shares ownership of the names, so they outlive an eviction while the caller
        // uses them.
        return entry.kept;
    }
    return std::nullopt;
}

void FolderNamesCache::keep(const FolderLook& before, const FolderLook& after,
                            std::chrono::system_clock::time_point read_at, std::shared_ptr<const FolderNames> names) {
    std::lock_guard lock(m_mutex);
    // A folder seen again under another stamp is stale either way.
    std::erase_if(m_entries, [&](const Entry& e) {
        return e.stamp.device == before.stamp.device && e.stamp.inode == before.stamp.inode;
    });
    // The folder's earlier entry is already gone, so a refusal from here on leaves it with none.
    if (!names || names->size() < least_entries || names->footprint() > most_bytes) return;
    if (!before.trusted || !after.trusted || !(before.stamp == after.stamp)) return;
    // With 3000 ms and a read at second 10, a folder changed at second 6 is kept, but one changed
    // at 7 or later is not.
    const auto settled = read_at - m_settle;
    if (time_point_of(before.stamp.modified) >= settled || time_point_of(before.stamp.changed) >= settled) return;
    const auto bytes_of = [](const Entry& e) { return e.kept.names->footprint(); };
    std::size_t total = names->footprint();
    for (const Entry& e : m_entries) total += bytes_of(e);
    // The total counts the newcomer: 3 MiB and 3 MiB kept plus 4 MiB new make 10, so the least
    // recently used goes and 7 remain.
    while (!m_entries.empty() && (m_entries.size() >= most_folders || total > most_bytes)) {
        auto oldest = std::ranges::min_element(m_entries, {}, &Entry::used);
        total -= bytes_of(*oldest);
        m_entries.erase(oldest);
    }
    m_entries.push_back(Entry{before.stamp, Kept{std::move(names), nullptr, std::nullopt}, ++m_clock});
}

void FolderNamesCache::keep_sorted(const FolderStamp& stamp, const NameOrder& order,
                                   std::shared_ptr<const SortedNames> sorted) {
    std::lock_guard lock(m_mutex);
    for (Entry& entry : m_entries) {
        // The whole stamp must match, so an order made from an outdated listing is dropped, not
        // attached to a newer one.
        if (!(entry.stamp == stamp)) continue;
        entry.kept.sorted = std::move(sorted);
        entry.kept.sorted_by = order;
        return;
    }
}

void FolderNamesCache::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

std::uint64_t FolderNamesCache::served() const {
    std::lock_guard lock(m_mutex);
    return m_served;
}

std::chrono::milliseconds FolderNamesCache::settle() const {
    std::lock_guard lock(m_mutex);
    return m_settle;
}

void FolderNamesCache::set_settle(std::chrono::milliseconds settle) {
    std::lock_guard lock(m_mutex);
    // Applies to later keep calls; entries already kept are not checked again.
    m_settle = settle;
}

}  // namespace bc::plugins::files::file_metadata
