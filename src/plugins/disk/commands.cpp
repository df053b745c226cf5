#include "plugins/disk/commands.hpp"

#include "plugins/disk/common.hpp"

namespace bc::plugins::disk::commands {

// get_disks answers a fresh list and never touches the watcher's last list.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    if (call.id() != dispatch::CommandId::get_disks) return dispatch::Reply::not_available();
    auto list = common::get_disks_internal();
    if (!list) return dispatch::Reply::error(std::move(list).error());
    return dispatch::Reply::value(bc::json::write(*list));
}

}  // namespace bc::plugins::disk::commands
