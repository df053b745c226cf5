/*
 * Checks the two name decoders on literal strings, and the reading of a mount table larger than
 * its bound from a temporary file, with sysfs and device roots that do not exist so that the
 * machine's own disks play no part.
 */
#include "platform/os/disks/disks.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bc::platform::os::disks {
namespace {

namespace fs = std::filesystem;

TEST(DiskNames, MountFieldsAndUdevLinksAreDecoded) {
    struct Case {
        std::string_view text;
        std::string mount;  // decode_mount_field
        std::string udev;   // decode_udev_name
    };
    // Each text goes through both decoders: an escape of the other kind, a cut one (\04, \x2) and
    // one out of range (\400 is 256, more than a byte holds) stay as they are.
    const Case cases[] = {
        {"/media/USB\\040STICK", "/media/USB STICK", "/media/USB\\040STICK"},
        {"a\\011b\\012c\\134d", "a\tb\nc\\d", "a\\011b\\012c\\134d"},
        {"USB\\x20STICK", "USB\\x20STICK", "USB STICK"},
        {"\\xffbad", "\\xffbad",
         "\xff"
         "bad"},
        {"tail\\04", "tail\\04", "tail\\04"},
        {"tail\\x2", "tail\\x2", "tail\\x2"},
        {"\\400\\xZZ", "\\400\\xZZ", "\\400\\xZZ"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(decode_mount_field(c.text), c.mount);
        EXPECT_EQ(decode_udev_name(c.text), c.udev);
    }
}

TEST(DiskTable, ATableBeyondItsBoundIsCutAtTheLastWholeLine) {
    const fs::path path = fs::temp_directory_path() / ("bc-disks-table-" + std::to_string(::getpid()));
    std::string table = "22 1 254:0 / / rw - ext4 /dev/vda rw\n";
    // Major 0 and tmpfs keep these lines out of the listing. The first line's 37 bytes and 441,503
    // fillers of 38 leave the table 65 bytes short of the bound, so the 90 spaces cross it.
    const std::string filler = "23 22 0:40 / /run rw - tmpfs tmpfs rw\n";
    while (table.size() < max_mount_table - 100) table += filler;
    // This entry straddles the bound: its first part is read, the rest is not.
    table += std::string(90, ' ') + "\n24 22 8:1 / /mnt/late rw - ext4 /dev/sda1 rw\n";
    {
        std::ofstream out(path, std::ios::binary);
        out << table;
    }
    Roots roots{path.string(), "/nonexistent-sys", "/nonexistent-dev"};
    auto listing = list_volumes(roots);
    fs::remove(path);
    ASSERT_TRUE(listing) << listing.error().to_string();
    ASSERT_EQ(listing->volumes.size(), 1u);
    EXPECT_EQ(listing->volumes[0].mount_path, "/");
    EXPECT_EQ(listing->volumes[0].name, "/");
    EXPECT_EQ(listing->oversized_lines, 0u);
    auto images = disk_image_mount_points(roots, listing->volumes);
    ASSERT_FALSE(images);
    EXPECT_EQ(images.error().to_string(), "/nonexistent-sys/block: No such file or directory");
}

}  // namespace
}  // namespace bc::platform::os::disks
