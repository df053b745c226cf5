/*
 * Returns a callable that passes the shell the addresses of both permission tables, so the tables
 * must outlive its result.
 */
#include "context/permissions/permissions.hpp"

namespace bc::context {

platform::shell::AuthorityProducer permission_producer() {
    return []() -> Result<platform::shell::AuthorityData> {
        const platform::shell::ManifestTable& manifests = permission_manifests();
        return platform::shell::AuthorityData{&manifests, &resolved_permissions()};
    };
}

}  // namespace bc::context
