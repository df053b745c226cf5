#include "types/json_result.hpp"

namespace bc::types::json_result {

bc::Json write_json(const Envelope& envelope) {
    bc::Json out = bc::Json::object();
    if (const auto* payload = envelope.data()) {
        out["status"] = "ok";
        out["data"] = *payload;
    } else {
        out["status"] = "err";
        out["data"] = error::write_json(*envelope.failure());
    }
    return out;
}

void to_json(bc::Json& out, const Envelope& envelope) {
    out = write_json(envelope);
}

}  // namespace bc::types::json_result
