#pragma once

// The staged bundle: a downloaded release unpacked into a locked staging
// folder beside the installed bundle and proven complete, of the expected
// identity and version. Everything here blocks; run it on the blocking pool.
// Each long loop checks the download's cancel signal and stops with "Update
// preparation cancelled".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "updater/download.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::updater::installer {

inline constexpr std::string_view staging_prefix = ".brindlecourt-update-";
inline constexpr std::string_view owner_file = ".preparing.json";
inline constexpr std::string_view backup_file = ".backup.json";
inline constexpr std::size_t max_archive_entries = 200000;
inline constexpr std::size_t max_archive_path_bytes = 4096;
inline constexpr std::size_t max_archive_path_components = 64;

// The owner-lock file's record: {"target": installed bundle}, compact.
struct StagingOwner {
    std::string target;
};
std::string write_owner(const StagingOwner& owner);
// Unknown keys ignored; a missing or repeated "target" refused.
Result<StagingOwner> read_owner(std::string_view text);

// Owns its staging folder: dropping it removes the folder and closes the
// lock file, which releases the lock.
class PreparedUpdate {
public:
    PreparedUpdate(std::filesystem::path staging, int lock_fd) : m_staging(std::move(staging)), m_lock_fd(lock_fd) {}
    PreparedUpdate(const PreparedUpdate&) = delete;
    PreparedUpdate& operator=(const PreparedUpdate&) = delete;
    ~PreparedUpdate();

    std::filesystem::path staged_bundle;
    std::filesystem::path installed_bundle;
    std::string identifier;
    std::string version;
    std::array<std::uint8_t, 32> fingerprint{};
    const std::filesystem::path& staging() const { return m_staging; }
    // From now on the folder outlives this record (it becomes a backup).
    void keep() { m_kept = true; }

private:
    std::filesystem::path m_staging;
    int m_lock_fd;
    bool m_kept = false;
};

Result<std::unique_ptr<PreparedUpdate>> prepare_download(std::string_view bytes, std::string_view version,
                                                         std::string_view identifier,
                                                         const std::filesystem::path& installed_bundle,
                                                         const common::CancelSignal& cancel);

// The executable's name once the bundle holds what a release must.
Result<std::string> validate_bundle(const std::filesystem::path& bundle, std::string_view version,
                                    std::string_view identifier, const common::CancelSignal& cancel);
Result<std::string> bundle_executable(const std::filesystem::path& bundle, const Json& manifest);

// SHA-256 over every entry's relative path, mode and content (or link text).
Result<std::array<std::uint8_t, 32>> bundle_fingerprint(const std::filesystem::path& bundle,
                                                        const common::CancelSignal& cancel);

// Removes staging folders of this installation that no live preparation
// holds; a folder with a held lock, a backup or a foreign owner stays.
Result<void> cleanup_preparations(const std::filesystem::path& installed_bundle);

}  // namespace bc::updater::installer
