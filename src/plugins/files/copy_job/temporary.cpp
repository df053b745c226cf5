/*
 * Builds names from fixed affixes and an id, which is inserted as it is and so must be a single
 * path component.
 */
#include "plugins/files/copy_job/temporary.hpp"

namespace bc::plugins::files::temporary {

std::string copy_staging_name(std::string_view job_id) {
    return ".brindlecourt-copy-" + std::string(job_id) + ".partial";
}

std::string copy_backup_name(std::string_view job_id) {
    return ".brindlecourt-copy-" + std::string(job_id) + ".backup";
}

std::string move_backup_name(std::string_view id) { return ".brindlecourt-move-" + std::string(id) + ".backup"; }

// Adds a slash only where one is lacking: "/" and "x" give "/x", and so does an empty folder.
std::string join_path(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string move_backup_path(std::string_view folder, std::string_view id) {
    return join_path(folder, move_backup_name(id));
}

}  // namespace bc::plugins::files::temporary
