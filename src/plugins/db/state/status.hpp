#pragma once

// The record of the database's probe reply; every key is always written.

#include <string_view>

#include "plugins/db/worker/sender.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::db::worker {

// {"version","tableCount","openedInMs"}
Json write_json(const DbEmbeddedProbe& probe);
constexpr std::string_view json_type_name(json::Tag<DbEmbeddedProbe>) { return "DbEmbeddedProbe"; }
json::NamedDefinition describe_json(json::Tag<DbEmbeddedProbe>, json::TypeCollection& types);

}  // namespace bc::plugins::db::worker
