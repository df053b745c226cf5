/*
 * Returns a transport with its default settings; the function itself never fails.
 */
#include "plugins/db/sync/transport.hpp"

namespace bc::plugins::db::sync {

Result<SyncHttpTransport> build_sync_http_transport() { return SyncHttpTransport{}; }

}  // namespace bc::plugins::db::sync
