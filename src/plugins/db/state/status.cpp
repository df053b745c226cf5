#include "plugins/db/state/status.hpp"

namespace bc::plugins::db::worker {

Json write_json(const DbEmbeddedProbe& probe) {
    Json out = Json::object();
    out["version"] = probe.version;
    out["tableCount"] = probe.table_count;
    out["openedInMs"] = probe.opened_in_ms;
    return out;
}

json::NamedDefinition describe_json(json::Tag<DbEmbeddedProbe>, json::TypeCollection& types) {
    return json::record_of({json::field_of<std::string>("version", types),
                            json::field_of<std::int64_t>("tableCount", types),
                            json::field_of<std::uint64_t>("openedInMs", types)});
}

}  // namespace bc::plugins::db::worker
