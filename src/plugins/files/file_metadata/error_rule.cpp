/*
 * Sorts a system error into a metadata error kind by its errno and turns that into the coded error
 * for replies; two further errors are fixed and take no errno.
 */
#include "plugins/files/file_metadata/error_rule.hpp"

#include "plugins/files/own_data/own_data.hpp"

namespace bc::plugins::files::file_metadata {

types::error::FileMetadataError map_fs_error(const platform::os::fs::OsError& error) {
    using Kind = types::error::FileMetadataError::Kind;
    // An errno without its own case, such as ELOOP or EMFILE, falls to the general kind, 501.
    switch (error.code) {
        case EPERM: return types::error::FileMetadataError(Kind::PrivacyDenied);
        case ENOENT: return types::error::FileMetadataError(Kind::PathNotExist);
        case ENOTDIR:
        case EINVAL: return types::error::FileMetadataError(Kind::PathNotDir);
        default: return types::error::FileMetadataError(Kind::Os);
    }
}

types::error::Error metadata_error(const platform::os::fs::OsError& error) { return map_fs_error(error).to_error(); }

types::error::Error os_error() {
    return types::error::FileMetadataError(types::error::FileMetadataError::Kind::Os).to_error();
}

// Built without a kind, to carry the rule's own text; EPERM also gives 504, so the code alone does
// not tell the two refusals apart.
types::error::Error own_data_error() { return types::error::Error{504, std::string(own_data::refusal_text)}; }

}  // namespace bc::plugins::files::file_metadata
