#pragma once

// Argument records of the canvas-item mutations: apps, notes, files, rect
// updates, removal, the stage and app usage.
//
// Key kinds: a plain member is required (null refused); a plain member with a
// default initialiser and `or_default()` may be left out and then keeps that
// default; `Omittable<T>` may be left out but not be null; `std::optional<T>`
// with `or_default()` may be left out or be null; `Tristate<T>` keeps the
// three states apart (a patch key that can clear its column).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugins/db/types/mutation/field_kinds.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

// The root from which a canvas file path is resolved; the labels are those
// of the enumeration CANVAS_FILE_SOURCE.
enum class CanvasFileSource { Context, Os, Absolute };

constexpr auto json_enum(bc::json::Tag<CanvasFileSource>) {
    return bc::json::enumeration<CanvasFileSource>("CanvasFileSource", {{CanvasFileSource::Context, "context"},
                                                                        {CanvasFileSource::Os, "os"},
                                                                        {CanvasFileSource::Absolute, "absolute"}});
}

// What a canvas card shows; the labels are those of CANVAS_APP_TYPE.
enum class CanvasAppType { Webview, File };

constexpr auto json_enum(bc::json::Tag<CanvasAppType>) {
    return bc::json::enumeration<CanvasAppType>("CanvasAppType",
                                                {{CanvasAppType::Webview, "webview"}, {CanvasAppType::File, "file"}});
}

// A note colour as a mutation carries it: a number (0xRRGGBB) or a text,
// told apart by the JSON type alone. Null is not a colour; the records
// decide what null means.
struct CanvasNoteColorInput {
    std::variant<double, std::string> value;

    bool is_number() const { return std::holds_alternative<double>(value); }
    friend bool operator==(const CanvasNoteColorInput&, const CanvasNoteColorInput&) = default;
};

// Numbers first, then strings; anything else fails with "data did not match
// any variant of untagged enum CanvasNoteColorInput".
Result<CanvasNoteColorInput> read_json(bc::json::Tag<CanvasNoteColorInput>, const Json& j,
                                       const bc::json::ReadOptions& options);
Json write_json(const CanvasNoteColorInput& color);
// A number or a text.
constexpr std::string_view json_type_name(bc::json::Tag<CanvasNoteColorInput>) { return "CanvasNoteColorInput"; }
inline std::vector<CanvasNoteColorInput> json_samples(bc::json::Tag<CanvasNoteColorInput>) {
    return {{16777215.0}, {std::string("#ffcc00")}};
}
inline bc::json::NamedDefinition describe_json(bc::json::Tag<CanvasNoteColorInput>, bc::json::TypeCollection& types) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Union;
    def.variants.push_back({"number", bc::json::TypeDesc::of(bc::json::Primitive::F64), {}});
    def.variants.push_back({"text", bc::json::string_reference(types), {}});
    return def;
}

struct CanvasAppCreateArgs {
    std::string id;
    std::string context_id;
    std::string name;
    std::optional<std::string> icon;
    bool visible_on_canvas = true;
    bool is_attached = false;
    double position_x = 0;
    double position_y = 0;
    double scale = 1;
    std::string url;
    double scroll_x = 0;
    double scroll_y = 0;
    std::optional<CanvasFileSource> file_source;
    std::optional<std::string> file_path;
    // Absent: the start time of the transaction.
    Omittable<std::string> last_activated_at;
    CanvasAppType app_type = CanvasAppType::Webview;

    friend bool operator==(const CanvasAppCreateArgs&, const CanvasAppCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasAppCreateArgs>) {
    using namespace bc::json;
    using A = CanvasAppCreateArgs;
    return record<A>("CanvasAppCreateArgs", Unknown::Deny, field("id", &A::id), field("contextId", &A::context_id),
                     field("name", &A::name), field("icon", &A::icon).or_default(),
                     field("visibleOnCanvas", &A::visible_on_canvas).or_default(),
                     field("isAttached", &A::is_attached).or_default(), field("positionX", &A::position_x),
                     field("positionY", &A::position_y), field("scale", &A::scale).or_default(), field("url", &A::url),
                     field("scrollX", &A::scroll_x).or_default(), field("scrollY", &A::scroll_y).or_default(),
                     field("fileSource", &A::file_source).or_default(), field("filePath", &A::file_path).or_default(),
                     omittable("lastActivatedAt", &A::last_activated_at), field("appType", &A::app_type).or_default());
}

// A patch of one app card: an absent key leaves its column as it is.
struct CanvasAppUpdateArgs {
    std::string id;
    Omittable<std::string> name;
    bc::json::Tristate<std::string> icon;
    Omittable<bool> visible_on_canvas;
    Omittable<bool> is_attached;
    Omittable<double> position_x;
    Omittable<double> position_y;
    Omittable<double> scale;
    Omittable<std::string> url;
    Omittable<double> scroll_x;
    Omittable<double> scroll_y;
    bc::json::Tristate<CanvasFileSource> file_source;
    bc::json::Tristate<std::string> file_path;

    friend bool operator==(const CanvasAppUpdateArgs&, const CanvasAppUpdateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasAppUpdateArgs>) {
    using namespace bc::json;
    using A = CanvasAppUpdateArgs;
    return record<A>("CanvasAppUpdateArgs", Unknown::Deny, field("id", &A::id), omittable("name", &A::name),
                     field("icon", &A::icon), omittable("visibleOnCanvas", &A::visible_on_canvas),
                     omittable("isAttached", &A::is_attached), omittable("positionX", &A::position_x),
                     omittable("positionY", &A::position_y), omittable("scale", &A::scale), omittable("url", &A::url),
                     omittable("scrollX", &A::scroll_x), omittable("scrollY", &A::scroll_y),
                     field("fileSource", &A::file_source), field("filePath", &A::file_path));
}

// Moving or zooming an app, note or split card.
struct RectUpdateArgs {
    std::string id;
    Omittable<double> position_x;
    Omittable<double> position_y;
    Omittable<double> scale;

    friend bool operator==(const RectUpdateArgs&, const RectUpdateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<RectUpdateArgs>) {
    using namespace bc::json;
    using A = RectUpdateArgs;
    return record<A>("RectUpdateArgs", Unknown::Deny, field("id", &A::id), omittable("positionX", &A::position_x),
                     omittable("positionY", &A::position_y), omittable("scale", &A::scale));
}

struct CanvasNoteCreateArgs {
    std::string id;
    std::string context_id;
    double position_x = 0;
    double position_y = 0;
    double scale = 1;
    // Absent or null: the default colour.
    std::optional<CanvasNoteColorInput> color;
    // Absent: the empty text.
    Omittable<std::string> content;

    friend bool operator==(const CanvasNoteCreateArgs&, const CanvasNoteCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasNoteCreateArgs>) {
    using namespace bc::json;
    using A = CanvasNoteCreateArgs;
    return record<A>("CanvasNoteCreateArgs", Unknown::Deny, field("id", &A::id), field("contextId", &A::context_id),
                     field("positionX", &A::position_x), field("positionY", &A::position_y),
                     field("scale", &A::scale).or_default(), field("color", &A::color).or_default(),
                     omittable("content", &A::content));
}

struct CanvasNoteUpdateArgs {
    std::string id;
    // Absent: unchanged; null: the default colour; a value: its normal form.
    bc::json::Tristate<CanvasNoteColorInput> color;
    Omittable<std::string> content;

    friend bool operator==(const CanvasNoteUpdateArgs&, const CanvasNoteUpdateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasNoteUpdateArgs>) {
    using namespace bc::json;
    using A = CanvasNoteUpdateArgs;
    return record<A>("CanvasNoteUpdateArgs", Unknown::Deny, field("id", &A::id), field("color", &A::color),
                     omittable("content", &A::content));
}

struct CanvasFileCreateArgs {
    std::string id;
    std::string context_id;
    CanvasFileSource file_source = CanvasFileSource::Context;
    std::string file_path;
    std::string name;
    bool is_directory = false;
    double position_x = 0;
    double position_y = 0;
    double scale = 0;

    friend bool operator==(const CanvasFileCreateArgs&, const CanvasFileCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasFileCreateArgs>) {
    using namespace bc::json;
    using A = CanvasFileCreateArgs;
    return record<A>("CanvasFileCreateArgs", Unknown::Deny, field("id", &A::id), field("contextId", &A::context_id),
                     field("fileSource", &A::file_source), field("filePath", &A::file_path), field("name", &A::name),
                     field("isDirectory", &A::is_directory), field("positionX", &A::position_x),
                     field("positionY", &A::position_y), field("scale", &A::scale));
}

struct CanvasFileUpdateReferenceArgs {
    std::string id;
    Omittable<CanvasFileSource> file_source;
    Omittable<std::string> file_path;
    Omittable<std::string> name;
    Omittable<bool> is_directory;

    friend bool operator==(const CanvasFileUpdateReferenceArgs&, const CanvasFileUpdateReferenceArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasFileUpdateReferenceArgs>) {
    using namespace bc::json;
    using A = CanvasFileUpdateReferenceArgs;
    return record<A>("CanvasFileUpdateReferenceArgs", Unknown::Deny, field("id", &A::id),
                     omittable("fileSource", &A::file_source), omittable("filePath", &A::file_path),
                     omittable("name", &A::name), omittable("isDirectory", &A::is_directory));
}

struct CanvasFileUpdatePositionArgs {
    std::string id;
    double position_x = 0;
    double position_y = 0;

    friend bool operator==(const CanvasFileUpdatePositionArgs&, const CanvasFileUpdatePositionArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasFileUpdatePositionArgs>) {
    using namespace bc::json;
    using A = CanvasFileUpdatePositionArgs;
    return record<A>("CanvasFileUpdatePositionArgs", Unknown::Deny, field("id", &A::id),
                     field("positionX", &A::position_x), field("positionY", &A::position_y));
}

// Taking one object off a canvas; the route supplies its kind.
struct CanvasObjectRemoveArgs {
    std::string id;
    friend bool operator==(const CanvasObjectRemoveArgs&, const CanvasObjectRemoveArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasObjectRemoveArgs>) {
    using namespace bc::json;
    return record<CanvasObjectRemoveArgs>("CanvasObjectRemoveArgs", Unknown::Deny,
                                          field("id", &CanvasObjectRemoveArgs::id));
}

// The canvas viewport of one context; `id` is the context's id.
struct StageUpsertArgs {
    std::string id;
    double relative_x = 0;
    double relative_y = 0;
    double scale = 0;

    friend bool operator==(const StageUpsertArgs&, const StageUpsertArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<StageUpsertArgs>) {
    using namespace bc::json;
    using A = StageUpsertArgs;
    return record<A>("StageUpsertArgs", Unknown::Deny, field("id", &A::id), field("relativeX", &A::relative_x),
                     field("relativeY", &A::relative_y), field("scale", &A::scale));
}

struct CanvasAppUsageRecordArgs {
    std::string canvas_app_id;
    friend bool operator==(const CanvasAppUsageRecordArgs&, const CanvasAppUsageRecordArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasAppUsageRecordArgs>) {
    using namespace bc::json;
    return record<CanvasAppUsageRecordArgs>("CanvasAppUsageRecordArgs", Unknown::Deny,
                                            field("canvasAppId", &CanvasAppUsageRecordArgs::canvas_app_id));
}

}  // namespace bc::plugins::db::types::mutation
