#pragma once

// Kept apart from the mutations that carry it, so that code naming it does
// not parse every mutation record.

#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

// The database enumeration agent_resource_type, in its order.
enum class AgentResourceType { CanvasNote, CanvasApp, MessengerChat, File };

constexpr auto json_enum(bc::json::Tag<AgentResourceType>) {
    return bc::json::enumeration<AgentResourceType>("AgentResourceType",
                                                    {{AgentResourceType::CanvasNote, "canvas_note"},
                                                     {AgentResourceType::CanvasApp, "canvas_app"},
                                                     {AgentResourceType::MessengerChat, "messenger_chat"},
                                                     {AgentResourceType::File, "file"}});
}

}  // namespace bc::plugins::db::types::mutation
