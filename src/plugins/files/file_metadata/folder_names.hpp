#pragma once
// A folder's names and kinds as one readdir gives them, and the listings of
// large folders kept between reads. Opening a folder of 20,000 entries again
// costs a readdir of all of them (about 9 ms on ext4) for the first hundred
// the browser draws; a kept listing costs one status of the folder.
//
// A kept listing is given only while the folder's identity and its status
// change and modification times are what they were when it was read, and
// only when those times were older than the read by more than the file
// system's timestamp granularity can hide: a change after the read then
// always moves them. Only local file systems, whose times come from this
// machine's clock, are trusted so.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/fs/fs.hpp"
#include "plugins/files/file_metadata/name_order.hpp"

namespace bc::plugins::files::file_metadata {

// The names one after another in one buffer, in readdir order, with each
// one's kind ('f' file, 'd' folder, 'l' link, 'o' other).
struct FolderNames {
    std::string bytes;
    std::vector<std::uint32_t> ends;
    std::string kinds;

    std::size_t size() const { return ends.size(); }
    std::string_view at(std::size_t i) const {
        const std::uint32_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(from, ends[i] - from);
    }
    void add(std::string_view name, char kind) {
        bytes += name;
        ends.push_back(static_cast<std::uint32_t>(bytes.size()));
        kinds += kind;
    }
    std::size_t footprint() const { return bytes.capacity() + ends.capacity() * 4 + kinds.capacity(); }
};

// Names in the drawn order, as NameSorter gives them.
struct SortedNames {
    std::vector<std::uint32_t> places;
    bool placed_all = false;
};

// A folder as its status shows it: which folder it is and when its entries
// last changed.
struct FolderStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    platform::os::fs::Timestamp modified;
    platform::os::fs::Timestamp changed;
    bool operator==(const FolderStamp& other) const;
};

// The stamp of an open folder, and whether its file system's times can be
// trusted to show every change (local file systems only).
struct FolderLook {
    FolderStamp stamp;
    bool trusted = false;
};
std::optional<FolderLook> look_at_folder(int fd);

class FolderNamesCache {
public:
    struct Kept {
        std::shared_ptr<const FolderNames> names;
        // The order last asked for, once sorted whole; null before.
        std::shared_ptr<const SortedNames> sorted;
        std::optional<NameOrder> sorted_by;
    };

    // Folders of fewer entries are read again each time: that is cheap.
    static constexpr std::size_t least_entries = 2000;
    static constexpr std::size_t most_folders = 4;
    static constexpr std::size_t most_bytes = 8u << 20;

    static FolderNamesCache& instance();

    // The listing kept for a folder of this stamp, or nothing.
    std::optional<Kept> find(const FolderStamp& stamp);
    // Keeps a whole listing read between `before` and `after` (the folder's
    // looks on either side of the read) when both agree, the file system's
    // times are trusted and they are older than `read_at` by the settle time.
    void keep(const FolderLook& before, const FolderLook& after, std::chrono::system_clock::time_point read_at,
              std::shared_ptr<const FolderNames> names);
    // Keeps the whole order of a kept listing for the next read in that order.
    void keep_sorted(const FolderStamp& stamp, const NameOrder& order, std::shared_ptr<const SortedNames> sorted);
    void clear();
    // How many reads were answered from a kept listing.
    std::uint64_t served() const;

    // How long a folder's times must lie before the read: more than any
    // local file system's timestamp granularity (FAT's is two seconds).
    std::chrono::milliseconds settle() const;
    void set_settle(std::chrono::milliseconds settle);

private:
    struct Entry {
        FolderStamp stamp;
        Kept kept;
        std::uint64_t used = 0;
    };
    std::vector<Entry> m_entries;
    std::uint64_t m_clock = 0;
    std::uint64_t m_served = 0;
    std::chrono::milliseconds m_settle{3000};
    mutable std::mutex m_mutex;
};

// Whether two orders sort alike (ranks and direction).
bool same_sort(const NameOrder& a, const NameOrder& b);

}  // namespace bc::plugins::files::file_metadata
