#pragma once

// The user's mounted disks as the front end sees them, and the event that
// carries them in the result envelope. Plain values.
//   {"disks":[{"mount_path":"/","name":"/","is_removable":false}]}

#include <string>
#include <vector>

#include "types/json_result.hpp"
#include "util/json_record.hpp"

namespace bc::types::disk {

struct Disk {
    std::string mount_path;
    std::string name;
    bool is_removable = false;

    friend bool operator==(const Disk&, const Disk&) = default;
};

// {"mount_path","name","is_removable"}.
constexpr auto json_record(bc::json::Tag<Disk>) {
    using namespace bc::json;
    using T = Disk;
    return record<T>("Disk", Unknown::Deny, field("mount_path", &T::mount_path), field("name", &T::name),
                     field("is_removable", &T::is_removable));
}

// Sorted by mount path, then name, byte by byte.
struct DiskList {
    std::vector<Disk> disks;

    friend bool operator==(const DiskList&, const DiskList&) = default;
};

constexpr auto json_record(bc::json::Tag<DiskList>) {
    using namespace bc::json;
    return record<DiskList>("DiskList", Unknown::Deny, field("disks", &DiskList::disks));
}

// Always sent in its "ok" form, to every window.
using DiskChangeEvent = json_result::JsonResult<DiskList>;

}  // namespace bc::types::disk
