/*
 * Checks the disk list and its change events in two settings. DiskListTest writes a made-up mount
 * table, sysfs and label links to a temporary folder, points the disk code's roots there, and
 * reads the events and log lines that a running test application records. RealMountTest mounts a
 * real ext4 image through a loop device in a private mount namespace and reports from there by
 * status code. Both fixtures clear the last recorded list and set the roots before a test and put
 * them back after it, because that state is shared by the whole process.
 */
#include "plugins/disk/common.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/disks/disks.hpp"
#include "platform/os/fs/testing_private_mounts.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "plugins/disk/disk_watcher.hpp"

namespace bc::plugins::disk::common {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace disks = platform::os::disks;
using namespace std::chrono_literals;
using types::disk::Disk;
using types::disk::DiskList;

// Shorter than the target common.cpp logs under, which adds "::common"; the tests below still
// expect those lines in take_log.
constexpr const char* log_target = "brindlecourt_lib::plugins::disk";

// Comparing the JSON text checks field names, field order and escaping together with the values.
std::string disk_list_text(const DiskList& list) { return json::dump(json::write(list)); }

// A machine's mount table, sysfs and label links in a temporary folder.
class DiskFixture {
public:
    DiskFixture() {
        // The process id keeps parallel test processes apart and the counter keeps fixtures within
        // one process apart. A folder left by an earlier process with the same id is removed
        // before use.
        m_root =
            fs::temp_directory_path() / ("bc-disks-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "sys/dev/block");
        fs::create_directories(m_root / "sys/block");
        fs::create_directories(m_root / "dev/disk/by-label");
    }
    ~DiskFixture() {
        // The overload with an error code does not throw on a file system error, which matters in
        // a destructor.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // The mountinfo file does not exist until write_table is called, so a test that skips that
    // call gets an unreadable mount table.
    disks::Roots roots() const {
        return disks::Roots{(m_root / "mountinfo").string(), (m_root / "sys").string(), (m_root / "dev").string()};
    }
    void write_table(const std::string& text) const { write(m_root / "mountinfo", text); }
    // A block device M:m at <bus>/block/<disk>[/<part>].
    void add_device(const std::string& number, const std::string& bus, const std::string& disk, const std::string& part,
                    bool removable_flag) const {
        // With number 8:17, disk sdb and part sdb1, this makes sys/devices/<bus>/block/sdb/sdb1
        // and a link sys/dev/block/8:17 that leads to it. With an empty part the link leads to the
        // disk's own folder.
        const fs::path disk_folder = m_root / "sys/devices" / bus / "block" / disk;
        fs::create_directories(disk_folder);
        // The flag belongs to the whole disk, not the partition. A second call for the same disk,
        // as for sda1 and sda2, writes the file again, so the last call decides.
        write(disk_folder / "removable", removable_flag ? "1\n" : "0\n");
        fs::path device = disk_folder;
        if (!part.empty()) {
            device = disk_folder / part;
            fs::create_directories(device);
            write(device / "partition", "1\n");
        }
        // The target is relative to the link's own folder: from sys/dev/block, "../.." climbs to
        // sys, and the rest is the device's path below sys.
        fs::create_symlink(fs::path("../..") / fs::relative(device, m_root / "sys"), m_root / "sys/dev/block" / number);
        // Partitions of one disk share this folder, which back_loop later fills for a loop device.
        // The error code form makes a failed lookup count as absent instead of throwing.
        if (!fs::exists(m_root / "sys/block" / disk, ignored_)) {
            fs::create_directories(m_root / "sys/block" / disk);
        }
    }
    void set_removable_flag(const std::string& bus, const std::string& disk, bool removable_flag) const {
        // Changes the flag of a disk that add_device has already made; its folder must exist,
        // since opening the stream creates no folders.
        write(m_root / "sys/devices" / bus / "block" / disk / "removable", removable_flag ? "1\n" : "0\n");
    }
    void back_loop(const std::string& disk, const std::string& file) const {
        // A loop/backing_file entry under sys/block is how sysfs shows that a loop device is
        // backed by a file.
        fs::create_directories(m_root / "sys/block" / disk / "loop");
        write(m_root / "sys/block" / disk / "loop/backing_file", file + "\n");
    }
    void label(const std::string& link_name, const std::string& device) const {
        // From dev/disk/by-label, "../../" climbs to dev, so "Photos" leads to dev/mmcblk0p1. That
        // node is never created; the link dangles and only its name and target carry information.
        fs::create_symlink("../../" + device, m_root / "dev/disk/by-label" / link_name);
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::path m_root;
    // Mutable because add_device is const and still needs somewhere to put the error code.
    mutable std::error_code ignored_;
};

class DiskListTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::testing::run_recording(run, "DiskChangeEvent", "disk-change-event", log_target);
        // Without this, a list recorded earlier in the process could equal the test's first list
        // and suppress the event it waits for.
        testing::reset_last_state();
        testing::set_roots(fixture.roots());
    }
    void TearDown() override {
        // The watcher goes first: a scan after the roots are put back would read the machine's own
        // disks and could record them as the last list.
        disk_watcher::testing::stop();
        testing::set_roots({});
        testing::reset_last_state();
        run.reset();
    }

    // The table of the table test: every kind of entry that is kept or left out.
    void machine_with_every_case() {
        fixture.add_device("254:0", "pci0000:00/0000:00:02.0/virtio1", "vda", "", false);
        fixture.add_device("8:1", "pci0000:00/ata1/host0", "sda", "sda1", false);
        fixture.add_device("8:2", "pci0000:00/ata1/host0", "sda", "sda2", false);
        // The removable flag is off here and on mmcblk0 below, yet both are expected as removable:
        // they sit on a USB and an MMC bus. Only sdf has the flag itself set.
        fixture.add_device("8:17", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6", "sdb", "sdb1", false);
        fixture.add_device("8:33", "pci0000:00/ata2/host1", "sdc", "sdc1", false);
        fixture.add_device("8:49", "pci0000:00/ata2/host1", "sdd", "sdd1", false);
        fixture.add_device("8:65", "pci0000:00/ata2/host1", "sde", "sde1", false);
        fixture.add_device("8:81", "pci0000:00/ata3/host2", "sdf", "sdf1", true);
        fixture.add_device("179:1", "platform/mmc_host/mmc0/mmc0:0001", "mmcblk0", "mmcblk0p1", false);
        fixture.add_device("8:113", "pci0000:00/ata2/host1", "sdh", "sdh1", false);
        fixture.add_device("8:129", "pci0000:00/ata2/host1", "sdi", "sdi1", false);
        fixture.add_device("8:145", "pci0000:00/ata2/host1", "sdj", "sdj1", false);
        fixture.add_device("8:161", "pci0000:00/ata2/host1", "sdk", "sdk1", false);
        fixture.add_device("7:0", "virtual", "loop0", "", false);
        fixture.add_device("8:177", "pci0000:00/ata2/host1", "sdl", "sdl1", false);
        fixture.back_loop("loop0", "/home/u/images/disk.img");
        // Label links carry escapes in their names: \x20 stands for a space. The next one decodes
        // to a lone 0xff byte, which makes the name invalid UTF-8 while its mount path stays
        // valid.
        fixture.label("USB\\x20STICK", "sdb1");
        fixture.label("\\xffbad", "sde1");
        fixture.label("Photos", "mmcblk0p1");
        // Seven entries are kept: 22, 25, 30, 33, 34, 35 and 36. The others are a second mount of
        // a listed device (26), a mount of a subfolder (27), tmpfs (28), a loop image (29), a bad
        // path (31), a bad label (32), squashfs (37), an oversized line (39), system folders (23,
        // 24, 38, 40) and a line with too few fields. Octal escapes stand for space (040), tab
        // (011), newline (012) and backslash (134). The literal is split after \xff because "bad"
        // consists of hex digits that would join the escape.
        fixture.write_table(
            "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
            "23 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
            "24 22 8:2 / /boot rw - ext4 /dev/sda2 rw\n"
            "25 22 8:17 / /media/u/USB\\040STICK rw,nosuid shared:7 - vfat /dev/sdb1 rw\n"
            "26 22 8:17 / /mnt/again rw - vfat /dev/sdb1 rw\n"
            "27 22 254:0 /home /srv/bind rw - ext4 /dev/vda rw\n"
            "28 22 0:45 / /tmp rw - tmpfs tmpfs rw\n"
            "29 22 7:0 / /mnt/image rw - ext4 /dev/loop0 rw\n"
            "30 22 8:33 / /mnt/tab\\011x rw - ext4 /dev/sdc1 rw\n"
            "31 22 8:49 / /mnt/\xff"
            "bad rw - ext4 /dev/sdd1 rw\n"
            "32 22 8:65 / /mnt/badlabel rw - ext4 /dev/sde1 rw\n"
            "33 22 8:81 / /media/Zip rw - ext4 /dev/sdf1 rw\n"
            "34 22 179:1 / /Media/zip rw - exfat /dev/mmcblk0p1 rw\n"
            "35 22 8:113 / /mnt/back\\134slash rw - xfs /dev/sdh1 rw\n"
            "36 22 8:129 / /mnt/nl\\012x rw - btrfs /dev/sdi1 rw\n"
            "37 22 8:145 / /mnt/squash rw - squashfs /dev/sdj1 ro\n"
            "38 22 8:161 / /snap/core/1 rw - ext4 /dev/sdk1 rw\n" +
            std::string("39 22 8:177 / /mnt/") + std::string(70 * 1024, 'x') + " rw - ext4 /dev/sdl1 rw\n" +
            "40 22 8:177 / /var/snap/app rw - ext4 /dev/sdl1 rw\n"
            "short line\n");
    }

    DiskFixture fixture;
    // Optional because the application starts in SetUp and must be gone at the end of TearDown,
    // before the fixture's folder is removed.
    std::optional<shell::testing::RunningApp> run;
};

TEST_F(DiskListTest, TheMountTableGivesTheUsersDisksInByteOrderWithTheirWarnings) {
    machine_with_every_case();
    auto list = get_disks_internal();
    ASSERT_TRUE(list) << types::error::debug_string(list.error());
    // The label wins over the folder name, as in Photos for /Media/zip; without a label the last
    // path part is used, and the root is named "/". In byte order 'M' precedes 'm', and 'Z'
    // precedes 'u'.
    EXPECT_EQ(disk_list_text(*list), R"({"disks":[)"
                                     R"({"mount_path":"/","name":"/","is_removable":false},)"
                                     R"({"mount_path":"/Media/zip","name":"Photos","is_removable":true},)"
                                     R"({"mount_path":"/media/Zip","name":"Zip","is_removable":true},)"
                                     R"({"mount_path":"/media/u/USB STICK","name":"USB STICK","is_removable":true},)"
                                     R"({"mount_path":"/mnt/back\\slash","name":"back\\slash","is_removable":false},)"
                                     R"({"mount_path":"/mnt/nl\nx","name":"nl\nx","is_removable":false},)"
                                     R"({"mount_path":"/mnt/tab\tx","name":"tab\tx","is_removable":false}]})");
    // The oversized entry is reported before the volumes are walked, and the other two follow
    // table order. Entries left out as system volumes, images or unsupported mounts leave no line.
    EXPECT_EQ(run->take_log(), (std::vector<std::string>{
                                   "WARN [get_disks_internal] skipped oversized mount entry",
                                   "WARN [get_disks_internal] skipped disk with non-utf8 mount path: \"/mnt/\\xFFbad\"",
                                   "WARN [get_disks_internal] skipped disk with non-utf8 name: \"\\xFFbad\"",
                               }));
}

TEST_F(DiskListTest, WithoutSysfsTheDiskImageFilterIsOffWithAWarning) {
    machine_with_every_case();
    auto roots = fixture.roots();
    // A path that does not exist stands for a machine without sysfs; the mount table and the label
    // links stay readable.
    roots.sys = roots.sys + "-missing";
    testing::set_roots(roots);
    auto list = get_disks_internal();
    ASSERT_TRUE(list);
    std::vector<std::string> paths;
    // Two more paths than in the full test are expected: /mnt/image, as the image filter is off,
    // and /mnt/badlabel, whose unreadable label is no longer looked up.
    for (const auto& disk : list->disks) paths.push_back(disk.mount_path);
    // No device names without sysfs: no labels either, and nothing reads as removable.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/", "/Media/zip", "/media/Zip", "/media/u/USB STICK", "/mnt/back\\slash",
                                        "/mnt/badlabel", "/mnt/image", "/mnt/nl\nx", "/mnt/tab\tx"}));
    for (const auto& disk : list->disks) EXPECT_FALSE(disk.is_removable) << disk.mount_path;
    const auto log = run->take_log();
    // Searches for the one line instead of comparing the whole log, because the oversized entry
    // and the bad mount path are warned about here too.
    EXPECT_NE(std::find(log.begin(), log.end(), "WARN [dmg_mount_points] sysfs unavailable; dmg filtering disabled"),
              log.end());
}

TEST_F(DiskListTest, AnUnreadableMountTableIsAnErrorAndTheWatcherSendsNothing) {
    // No table has been written, so the mountinfo file is missing.
    auto list = get_disks_internal();
    ASSERT_FALSE(list);
    const std::string reason =
        "failed to read the mount table: " + fixture.roots().mountinfo + ": No such file or directory";
    EXPECT_EQ(list.error(), (types::error::Error{500, reason}));
    emit_disk_if_needed(run->app().downgrade());
    // One line for two failed builds: get_disks_internal hands its error back without logging, and
    // only detect_disk_change writes it down.
    EXPECT_EQ(run->take_log(), std::vector<std::string>{"ERROR [emit_disk_if_needed] detect_disk_change failed: "
                                                        "Error { code: 500, message: \"" +
                                                        reason + "\" }"});
    EXPECT_TRUE(run->events().empty());
}

TEST_F(DiskListTest, OnlyAChangedListIsSentAndTheFirstOneAlways) {
    fixture.add_device("254:0", "virtio1", "vda", "", false);
    // The device exists from the start but is not in the table yet, so it is no disk until its
    // line is added.
    fixture.add_device("8:17", "ata1/host0", "sdb", "sdb1", true);
    const std::string root_only = "22 1 254:0 / / rw - ext4 /dev/vda rw\n";
    fixture.write_table(root_only);
    emit_disk_if_needed(run->app().downgrade());
    const std::string first =
        R"({"status":"ok","data":{"disks":[{"mount_path":"/","name":"/","is_removable":false}]}})";
    EXPECT_EQ(run->event_after(0, first), first);
    emit_disk_if_needed(run->app().downgrade());
    // The same list again, and get_disks in between: nothing is sent.
    ASSERT_TRUE(get_disks_internal());
    // Had the direct get_disks_internal call above recorded or cleared anything, this call could
    // behave differently from the one before it.
    emit_disk_if_needed(run->app().downgrade());
    fixture.write_table(root_only + "23 22 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n");
    emit_disk_if_needed(run->app().downgrade());
    const std::string attached =
        R"({"status":"ok","data":{"disks":[{"mount_path":"/","name":"/","is_removable":false},)"
        R"({"mount_path":"/media/stick","name":"stick","is_removable":true}]}})";
    EXPECT_EQ(run->event_after(1, attached), attached);
    // Only the removable flag flips.
    fixture.set_removable_flag("ata1/host0", "sdb", false);
    // The paths and names are unchanged, so this event shows that the comparison covers
    // is_removable as well.
    emit_disk_if_needed(run->app().downgrade());
    const std::string fixed = R"({"status":"ok","data":{"disks":[{"mount_path":"/","name":"/","is_removable":false},)"
                              R"({"mount_path":"/media/stick","name":"stick","is_removable":false}]}})";
    EXPECT_EQ(run->event_after(2, fixed), fixed);
    // Gives a surplus event time to arrive before the count. Five calls were made and three of
    // them found a change.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run->events().size(), 3u);
    EXPECT_TRUE(run->take_log().empty());
}

TEST_F(DiskListTest, WithoutTheApplicationHandleTheListIsRecordedAndNotSentLater) {
    fixture.write_table("22 1 254:0 / / rw - ext4 /dev/vda rw\n");
    // An empty weak handle cannot be locked, but by then detect_disk_change has already recorded
    // the list.
    emit_disk_if_needed(shell::WeakAppHandle{});
    EXPECT_EQ(run->take_log(), std::vector<std::string>{"ERROR [emit_disk_if_needed] APP_HANDLE not initialized"});
    // The application is there now, but the list equals the recorded one, so the call returns
    // before it reaches the handle.
    emit_disk_if_needed(run->app().downgrade());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(run->events().empty());
}

TEST_F(DiskListTest, AHundredThousandLineTableIsReadAndSentOnce) {
    std::string table = "22 1 254:0 / / rw - ext4 /dev/vda rw\n";
    for (int i = 0; i < 100000; ++i) {
        // Each line is a tmpfs with its own id, device number and path, from /run/user/0 to
        // /run/user/99999, so no line repeats another and none of them belongs in the list.
        table += std::to_string(100 + i) + " 22 0:" + std::to_string(50 + i) + " / /run/user/" + std::to_string(i) +
                 " rw - tmpfs tmpfs rw\n";
    }
    fixture.write_table(table);
    emit_disk_if_needed(run->app().downgrade());
    // Reads the whole table again and finds the same list, which leaves one event in all.
    emit_disk_if_needed(run->app().downgrade());
    const std::string only_root =
        R"({"status":"ok","data":{"disks":[{"mount_path":"/","name":"/","is_removable":false}]}})";
    EXPECT_EQ(run->event_after(0, only_root), only_root);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run->events().size(), 1u);
}

TEST_F(DiskListTest, GuardedContainsAThrowingScanAndLogsItsName) {
    // The exception must stop inside guarded; if it got out, the test itself would fail here.
    disk_watcher::guarded("on_disk_description_changed", [] { throw std::runtime_error("boom"); });
    bool ran = false;
    // A later call still runs its function, and a function that returns normally adds nothing to
    // the log.
    disk_watcher::guarded("on_disk_appeared", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(run->take_log(), std::vector<std::string>{"ERROR [disk_watcher] panic in on_disk_description_changed"});
}

TEST_F(DiskListTest, TheWatcherSendsTheListAtStart) {
    fixture.write_table("22 1 254:0 / / rw - ext4 /dev/vda rw\n");
    // No mount changes here, so the event can only come from the scan at start, which differs from
    // the cleared last list. TearDown stops the watcher.
    disk_watcher::start_disk_watcher(run->app());
    const std::string only_root =
        R"({"status":"ok","data":{"disks":[{"mount_path":"/","name":"/","is_removable":false}]}})";
    EXPECT_EQ(run->event_after(0, only_root), only_root);
}

// ---- the kernel: a loop-mounted ext4 image in a private mount namespace ----

// Child exit codes of the real-mount tests.
enum ChildStatus : int {
    child_ok = 0,
    // A test sees the outcome of its body as a single int, so each kind of failure has its own
    // code.
    child_image_listed = 10,
    child_tmpfs_listed = 11,
    child_image_missing_without_filter = 12,
    child_no_event = 13,
    child_extra_events = 14,
    child_watcher_failed = 15,
    child_unmount_failed = 16,
    child_list_failed = 17,
};

// Attaches `image` to a free loop device (cleared when unmounted) and mounts
// it at `where`; false when the machine refuses.
bool mount_loop_image(const std::string& image, const std::string& where) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return false;
    // Gives the number of an unused loop device, or a negative value on failure. Number 3 means
    // /dev/loop3.
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    if (number < 0) return false;
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0 || file < 0) return false;
    // Zeroed fields select the whole file from offset 0 with the default block size.
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(file);
    // The kernel detaches the file when the device's last user goes, so unmounting is all the
    // cleanup needed.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // Sets the backing file and the flags in one step. The kernel holds its own reference to the
    // file afterwards, so the descriptor can be closed at once.
    const bool attached = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
    ::close(file);
    // The loop descriptor stays open until after the mount: with autoclear set, closing it earlier
    // would end the device's last use and detach the image.
    const bool mounted = attached && ::mount(device.c_str(), where.c_str(), "ext4", 0, "") == 0;
    ::close(loop);
    return mounted;
}

class RealMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs.
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
        m_folder = fs::temp_directory_path() / ("bc-disks-real-" + std::to_string(::getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder / "mnt");
        fs::create_directories(m_folder / "scratch");
        const std::string image = (m_folder / "disk.img").string();
        // Makes a sparse 8 MiB file and formats it; -F lets mkfs.ext4 work on a regular file
        // without asking. The quotes keep a temporary path with spaces in one piece.
        const std::string make = "truncate -s 8M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) cannot make an image here";
        testing::reset_last_state();
        testing::set_roots({});
    }
    void TearDown() override {
        testing::set_roots({});
        testing::reset_last_state();
        std::error_code ignored;
        // After the skip for a missing root user m_folder is still empty, and removing an empty
        // path does nothing.
        fs::remove_all(m_folder, ignored);
    }
    // Runs `body` in a private mount namespace with the image mounted at mnt
    // and a tmpfs at scratch.
    int with_mounts(const std::function<int(const std::string& mnt)>& body) {
        const std::string mnt = (m_folder / "mnt").string();
        const std::string image = (m_folder / "disk.img").string();
        const std::string scratch = (m_folder / "scratch").string();
        return platform::os::fs::testing::run_with_private_mounts([&] {
            // A refusal is passed on as its own status, which the tests turn into a skip, since it
            // says nothing about the disk code.
            if (!mount_loop_image(image, mnt)) return platform::os::fs::testing::mounts_refused;
            if (!platform::os::fs::testing::mount_tmpfs(scratch, "1m"))
                return platform::os::fs::testing::mounts_refused;
            return body(mnt);
        });
    }
    fs::path m_folder;
};

bool lists(const DiskList& list, const std::string& path) {
    // Needs the exact path; a mount below or above it does not count.
    return std::any_of(list.disks.begin(), list.disks.end(), [&](const Disk& d) { return d.mount_path == path; });
}

TEST_F(RealMountTest, ALoopMountedImageIsLeftOutAndListedWithTheFilterOffAndATmpfsNever) {
    const std::string scratch = (m_folder / "scratch").string();
    const int status = with_mounts([&](const std::string& mnt) {
        // First the machine's own roots: sysfs is readable, so the loop device is recognised as a
        // disk image and must be missing from the list.
        auto list = get_disks_internal();
        if (!list) return int(child_list_failed);
        if (lists(*list, mnt)) return int(child_image_listed);
        if (lists(*list, scratch)) return int(child_tmpfs_listed);
        // Only the sysfs root is wrong now, which turns the image filter off. The same mount must
        // then appear, proving that the filter had removed it and that it was not simply
        // overlooked.
        testing::set_roots(disks::Roots{"/proc/self/mountinfo", "/nonexistent-sys", "/dev"});
        list = get_disks_internal();
        if (!list) return int(child_list_failed);
        if (!lists(*list, mnt)) return int(child_image_missing_without_filter);
        // The tmpfs is checked a second time because its absence must not depend on the image
        // filter.
        if (lists(*list, scratch)) return int(child_tmpfs_listed);
        return int(child_ok);
    });
    if (status == platform::os::fs::testing::mounts_refused)
        GTEST_SKIP() << "no private mount namespace or loop device";
    EXPECT_EQ(status, child_ok);
}

TEST_F(RealMountTest, UnmountingTheImageGivesOneChange) {
    const int status = with_mounts([&](const std::string& mnt) {
        // With the filter off, so that the image is one of the disks.
        testing::set_roots(disks::Roots{"/proc/self/mountinfo", "/nonexistent-sys", "/dev"});
        std::atomic<int> changes{0};
        std::atomic<bool> started{false};
        auto watcher = disks::Watcher::start("/proc/self/mountinfo", [&](bool first) {
            // Runs for the first scan too, so that the list with the image is recorded as the
            // baseline. That scan always finds a change after the reset in SetUp and is therefore
            // not counted.
            const bool changed = detect_disk_change().has_value();
            if (first) {
                started = true;
            } else if (changed) {
                ++changes;
            }
        });
        if (!watcher) return int(child_watcher_failed);
        // Waits up to 20 seconds (2000 times 10 ms) for the baseline. Unmounting sooner could
        // leave the image out of the first list, and no later change would be seen.
        for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(10ms);
        if (::umount2(mnt.c_str(), 0) != 0) return int(child_unmount_failed);
        for (int i = 0; i < 2000 && changes == 0; ++i) std::this_thread::sleep_for(10ms);
        // Leaves time for a second, unwanted change to show up before the count is read.
        std::this_thread::sleep_for(200ms);
        // Ends the watcher while the counters its callback refers to still exist.
        watcher->reset();
        if (changes == 0) return int(child_no_event);
        if (changes > 1) return int(child_extra_events);
        return int(child_ok);
    });
    if (status == platform::os::fs::testing::mounts_refused)
        GTEST_SKIP() << "no private mount namespace or loop device";
    EXPECT_EQ(status, child_ok);
}

TEST_F(RealMountTest, AStormOfMountsAndUnmountsEndsWithTheLastStateDetectedLast) {
    const int status = with_mounts([&](const std::string& mnt) {
        testing::set_roots(disks::Roots{"/proc/self/mountinfo", "/nonexistent-sys", "/dev"});
        std::mutex mutex;
        std::optional<DiskList> last;
        // Several mounts may fall into one scan, so changes are not counted; only the newest
        // changed list is kept. The first scan already stores one, which covers a storm that ends
        // in the state it began with.
        auto watcher = disks::Watcher::start("/proc/self/mountinfo", [&](bool) {
            auto changed = detect_disk_change();
            std::lock_guard lock(mutex);
            if (changed) last = std::move(changed);
        });
        if (!watcher) return int(child_watcher_failed);
        const std::string device = [&] {
            // Uses default roots instead of the ones set above, because device names come from
            // sysfs and those roots have none.
            auto list = disks::list_volumes(disks::Roots{});
            for (const auto& v : list ? list->volumes : std::vector<disks::Volume>{}) {
                if (v.mount_path == mnt) return "/dev/" + v.device;
            }
            return std::string();
        }();
        if (device == "/dev/") return int(child_list_failed);
        // 100 changes as fast as the kernel takes them; the image stays attached
        // (its loop device is not cleared while it is mounted elsewhere).
        const std::string second = mnt + "-again";
        ::mkdir(second.c_str(), 0700);
        // Each round mounts the second place before releasing the first, then does the reverse, so
        // at least one mount holds the loop device throughout. After each round only the first
        // place is mounted.
        for (int i = 0; i < 50; ++i) {
            if (::mount(device.c_str(), second.c_str(), "ext4", 0, "") != 0) return int(child_list_failed);
            if (::umount2(mnt.c_str(), 0) != 0) return int(child_unmount_failed);
            if (::mount(device.c_str(), mnt.c_str(), "ext4", 0, "") != 0) return int(child_list_failed);
            if (::umount2(second.c_str(), 0) != 0) return int(child_unmount_failed);
        }
        // The last state: the image at `mnt` only.
        for (int i = 0; i < 2000; ++i) {
            {
                // The inner block releases the mutex before the sleep, so the callback can store a
                // newer list meanwhile.
                std::lock_guard lock(mutex);
                if (last && lists(*last, mnt) && !lists(*last, second)) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // A late scan could still replace the list, so the state is checked once more after this
        // pause.
        std::this_thread::sleep_for(200ms);
        // Done before the mutex is taken: the callback locks the same mutex, and waiting for it
        // while holding the lock could hang.
        watcher->reset();
        std::lock_guard lock(mutex);
        if (!last || !lists(*last, mnt) || lists(*last, second)) return int(child_no_event);
        ::umount2(mnt.c_str(), 0);
        ::rmdir(second.c_str());
        return int(child_ok);
    });
    if (status == platform::os::fs::testing::mounts_refused)
        GTEST_SKIP() << "no private mount namespace or loop device";
    EXPECT_EQ(status, child_ok);
}

}  // namespace
}  // namespace bc::plugins::disk::common
