#include "types/json_result.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/json_record.hpp"

namespace bc::types::json_result {
namespace {

// A payload written through a field table; "charging" is optional.
struct JsonResultTestBattery {
    std::int64_t percent = 0;
    std::optional<bool> charging;
};

constexpr auto json_record(bc::json::Tag<JsonResultTestBattery>) {
    using namespace bc::json;
    return record<JsonResultTestBattery>("JsonResultTestBattery", Unknown::Deny,
                                         field("percent", &JsonResultTestBattery::percent),
                                         field("charging", &JsonResultTestBattery::charging));
}

// A payload with a writer of its own, writing an empty object.
struct JsonResultTestEmpty {};

bc::Json write_json(const JsonResultTestEmpty&) { return bc::Json::object(); }

// A record that keeps its own members outside the envelope.
struct JsonResultTestScreenshotEvent {
    std::string app_id;
    std::int64_t capture_id = 0;
    JsonResult<bc::Json> result = JsonResult<bc::Json>::ok(nullptr);
};

constexpr auto json_record(bc::json::Tag<JsonResultTestScreenshotEvent>) {
    using namespace bc::json;
    return record<JsonResultTestScreenshotEvent>("JsonResultTestScreenshotEvent", Unknown::Deny,
                                                 field("app_id", &JsonResultTestScreenshotEvent::app_id),
                                                 field("capture_id", &JsonResultTestScreenshotEvent::capture_id),
                                                 field("result", &JsonResultTestScreenshotEvent::result));
}

std::string json_result_text(const Envelope& envelope) { return bc::json::dump(write_json(envelope)); }

TEST(JsonResultEnvelope, OkPutsPayloadUnderData) {
    const auto ok = JsonResult<JsonResultTestBattery>::ok({80, true});
    EXPECT_TRUE(ok.is_ok());
    EXPECT_EQ(json_result_text(ok), R"({"status":"ok","data":{"percent":80,"charging":true}})");
}

TEST(JsonResultEnvelope, ErrPutsErrorUnderDataInCodeMessageOrder) {
    const auto err = JsonResult<JsonResultTestBattery>::err({203, "Failed to resolve app directory"});
    EXPECT_FALSE(err.is_ok());
    EXPECT_EQ(json_result_text(err),
              R"({"status":"err","data":{"code":203,"message":"Failed to resolve app directory"}})");
}

TEST(JsonResultEnvelope, EmptyOrOptionalOnlyPayloadStaysUnderData) {
    EXPECT_EQ(json_result_text(JsonResult<JsonResultTestEmpty>::ok({})), R"({"status":"ok","data":{}})");
    EXPECT_EQ(json_result_text(JsonResult<JsonResultTestBattery>::ok({0, std::nullopt})),
              R"({"status":"ok","data":{"percent":0,"charging":null}})");
}

TEST(JsonResultEnvelope, AcceptsJsonAndBuiltInPayloads) {
    EXPECT_EQ(json_result_text(JsonResult<bc::Json>::ok(bc::Json::array({1, 2}))), R"({"status":"ok","data":[1,2]})");
    EXPECT_EQ(json_result_text(JsonResult<std::string>::ok("a\"b")), R"({"status":"ok","data":"a\"b"})");
    EXPECT_EQ(json_result_text(JsonResult<int>::ok(0)), R"({"status":"ok","data":0})");
}

TEST(JsonResultEnvelope, FromOutcome) {
    const std::expected<int, error::Error> value = 5;
    const std::expected<int, error::Error> failure =
        std::unexpected(error::ScreenshotError(error::ScreenshotError::Kind::SaveFailed, "disk full").to_error());
    EXPECT_EQ(json_result_text(JsonResult<int>::from_outcome(value)), R"({"status":"ok","data":5})");
    EXPECT_EQ(json_result_text(JsonResult<int>::from_outcome(failure)),
              R"({"status":"err","data":{"code":205,"message":"Failed to save screenshot: disk full"}})");
}

TEST(JsonResultEnvelope, NestsInsideAnEnclosingRecord) {
    JsonResultTestScreenshotEvent event{"app-1", 7, JsonResult<bc::Json>::ok({{"path", "/tmp/a.png"}})};
    EXPECT_EQ(bc::json::dump(bc::json::write(event)),
              R"({"app_id":"app-1","capture_id":7,"result":{"status":"ok","data":{"path":"/tmp/a.png"}}})");
    event.result = JsonResult<bc::Json>::err({205, "Failed to save screenshot: x"});
    EXPECT_EQ(bc::json::dump(bc::json::write(event)),
              R"({"app_id":"app-1","capture_id":7,"result":{"status":"err","data":{"code":205,)"
              R"("message":"Failed to save screenshot: x"}}})");
    // Also through nlohmann's own conversion.
    const bc::Json nested = {{"result", JsonResult<int>::ok(1)}};
    EXPECT_EQ(bc::json::dump(nested), R"({"result":{"status":"ok","data":1}})");
}

}  // namespace
}  // namespace bc::types::json_result
