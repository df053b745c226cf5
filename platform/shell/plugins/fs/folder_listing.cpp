/*
 * Lists an open folder through a second descriptor, giving each entry's name and type. The
 * caller's `dir` serves as the base for the lookups, and `path` is used for error text alone. The
 * limit turns a huge folder into an empty optional instead of a huge list.
 */
#include "platform/shell/plugins/fs/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "util/text.hpp"

namespace bc::platform::shell::fs {

Result<std::optional<std::vector<FolderEntry>>> list_folder(int dir, const std::filesystem::path& path,
                                                            std::size_t limit) {
    const auto failed = [&](int code) {
        return fail("failed to read {}: {}", util::text::to_valid_utf8(path.native()),
                    std::error_code(code, std::generic_category()).message());
    };
    // A fresh descriptor of our own, so the caller's stays as it was.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return failed(errno);
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        // Saved first, since close() may change errno. Once fdopendir() succeeds the stream owns
        // the descriptor and closedir() closes it.
        const int code = errno;
        ::close(listing);
        return failed(code);
    }
    std::vector<FolderEntry> entries;
    bool over = false;
    while (const dirent* e = ::readdir(stream)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Tested before adding: with a limit of 2, two entries are returned and a third sets
        // `over`.
        if (entries.size() >= limit) {
            over = true;
            break;
        }
        unsigned char type = e->d_type;
        // Some file systems leave d_type unset, so the entry itself is asked, without following a
        // link.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
            }
        }
        entries.push_back(FolderEntry{std::string(name), type});
    }
    ::closedir(stream);
    if (over) return std::optional<std::vector<FolderEntry>>();
    return std::optional<std::vector<FolderEntry>>(std::move(entries));
}

}  // namespace bc::platform::shell::fs
