#pragma once

// The exit's two events for the front end, sent by type to every window:
// "app-exit-prepare-requested" {"requestId", "stage"} asks the pages to save
// (or tells them that an update exit was cancelled), and
// "app-exit-confirm-requested" (null) asks the user to confirm the quit.

#include <cstdint>
#include <string_view>

#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::app_exit::events {

enum class AppExitPrepareStage : std::uint8_t { Save, Close, Cancel };

constexpr auto json_enum(json::Tag<AppExitPrepareStage>) {
    return json::enumeration<AppExitPrepareStage>("AppExitPrepareStage", {{AppExitPrepareStage::Save, "save"},
                                                                          {AppExitPrepareStage::Close, "close"},
                                                                          {AppExitPrepareStage::Cancel, "cancel"}});
}

struct AppExitPrepareRequested {
    std::uint64_t request_id = 0;
    AppExitPrepareStage stage = AppExitPrepareStage::Close;
};

constexpr auto json_record(json::Tag<AppExitPrepareRequested>) {
    using namespace bc::json;
    using R = AppExitPrepareRequested;
    return record<R>("AppExitPrepareRequested", Unknown::Ignore, field("requestId", &R::request_id),
                     field("stage", &R::stage));
}

// Written as null.
struct AppExitConfirmRequested {};

Json write_json(const AppExitConfirmRequested&);
constexpr std::string_view json_type_name(json::Tag<AppExitConfirmRequested>) { return "AppExitConfirmRequested"; }
json::NamedDefinition describe_json(json::Tag<AppExitConfirmRequested>, json::TypeCollection&);

}  // namespace bc::app_exit::events
