#pragma once

// The application's permission tables, generated at build time from the
// .perm files beside this header (bc_permgen checks them and writes static
// tables). These are the one list of what the front end may call.

#include "platform/shell/authority.hpp"
#include "platform/shell/permission_table.hpp"

namespace bc::context {

// The 22 manifests, by key.
const platform::shell::ManifestTable& permission_manifests();
// The command-permission table: 150 keys, 12 command scopes, the global
// scopes of "fs" and "opener".
const platform::shell::CommandPermissionTable& resolved_permissions();

// The context's one-shot producer: the manifests first, then the table.
platform::shell::AuthorityProducer permission_producer();

}  // namespace bc::context
