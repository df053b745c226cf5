/*
 * Pins the exact JSON text of an envelope through a table of three cases: one mostly at its
 * defaults, one with every optional member set, and one whose payload is present but null.
 */
#include "plugins/notifications/envelope.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bc::plugins::notifications::envelope {
namespace {

// Compares the dumped string and not parsed JSON, so a changed key order, a dropped null or a
// renamed enumerator fails the test.
TEST(NotificationEnvelope, WritesTenKeysInOrderWithNullsForAbsentValues) {
    struct Case {
        std::string name;
        NotificationEnvelope envelope;
        std::string json;
    };
    // Origin, dedup and deferral are left alone, so this case also fixes their defaults as "app",
    // "once" and "discard".
    NotificationEnvelope bare;
    bare.id = "Id";
    bare.kind = NotificationKind::Os;
    bare.audience = Audience::unaddressed();
    bare.content.source = {"k", "n"};

    NotificationEnvelope full;
    full.id = "agent:request:7";
    full.kind = NotificationKind::AgentRequest;
    full.audience = Audience::everyone();
    // A negative time shows that the number is written signed and unchanged.
    full.received_at = -5;
    full.content = {{"com.example", "Example"}, "T", "B", "data:image/png;base64,AA=="};
    // "z" stands before "a" to show that payload keys keep their insertion order and are not
    // sorted; the null inside must survive too.
    full.payload = Json{{"z", 1}, {"a", nullptr}};
    full.route = route::NotificationRoute{"ctx", route::RouteTarget(route::PasswordsList{})};
    full.origin = Origin::System;
    full.dedup = Dedup::Replace;
    full.deferral = Deferral::UntilContext;

    NotificationEnvelope null_payload = bare;
    // The optional is engaged and holds a JSON null, unlike the empty one in bare.
    null_payload.payload = Json(nullptr);
    null_payload.kind = NotificationKind::PasswordsImport;
    // The only case here whose audience writes a contextId.
    null_payload.audience = Audience::context("c-1");

    const Case cases[] = {
        {"bare", bare,
         R"({"id":"Id","kind":"os","audience":{"type":"unaddressed"},"receivedAt":null,)"
         R"("content":{"source":{"key":"k","name":"n"},"title":null,"body":null,"icon":null},)"
         R"("payload":null,"route":null,"origin":"app","dedup":"once","deferral":"discard"})"},
        {"full", full,
         R"({"id":"agent:request:7","kind":"agentRequest","audience":{"type":"everyone"},"receivedAt":-5,)"
         R"("content":{"source":{"key":"com.example","name":"Example"},"title":"T","body":"B",)"
         R"("icon":"data:image/png;base64,AA=="},"payload":{"z":1,"a":null},)"
         R"("route":{"contextId":"ctx","target":{"type":"passwordsList"}},"origin":"system","dedup":"replace",)"
         R"("deferral":"untilContext"})"},
        {"a null payload is written as an absent one", null_payload,
         R"({"id":"Id","kind":"passwordsImport","audience":{"type":"context","contextId":"c-1"},"receivedAt":null,)"
         R"("content":{"source":{"key":"k","name":"n"},"title":null,"body":null,"icon":null},)"
         R"("payload":null,"route":null,"origin":"app","dedup":"once","deferral":"discard"})"},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure message, as the loop shares one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_json(c.envelope).dump(), c.json);
    }
}

}  // namespace
}  // namespace bc::plugins::notifications::envelope
