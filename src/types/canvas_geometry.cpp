#include "types/canvas_geometry.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/json_record.hpp"

namespace bc::types::canvas_geometry {
namespace {

// The document is the front end's frontend/canvas_geometry.json, which the
// pages load too; the build writes it into this raw string.
constexpr std::string_view geometry_json =
#include "types/canvas_geometry_document.inc"
    ;

struct Size {
    double width = 0;
    double height = 0;
};

struct ObjectSizes {
    Size app;
    Size note;
    Size file;
};

struct CanvasConfig {
    Size reference_viewport;
    ObjectSizes objects;
    double gap = 0;
    double contact_epsilon = 0;
};

struct GeometryConfig {
    CanvasConfig canvas;
};

constexpr auto json_record(json::Tag<Size>) {
    using namespace json;
    return record<Size>("Size", Unknown::Deny, field("width", &Size::width), field("height", &Size::height));
}

constexpr auto json_record(json::Tag<ObjectSizes>) {
    using namespace json;
    return record<ObjectSizes>("ObjectSizes", Unknown::Deny, field("app", &ObjectSizes::app),
                               field("note", &ObjectSizes::note), field("file", &ObjectSizes::file));
}

constexpr auto json_record(json::Tag<CanvasConfig>) {
    using namespace json;
    return record<CanvasConfig>("CanvasConfig", Unknown::Deny,
                                field("referenceViewport", &CanvasConfig::reference_viewport),
                                field("objects", &CanvasConfig::objects), field("gap", &CanvasConfig::gap),
                                field("contactEpsilon", &CanvasConfig::contact_epsilon));
}

// Only "canvas" is read; the front end's chrome members are skipped.
constexpr auto json_record(json::Tag<GeometryConfig>) {
    using namespace json;
    return record<GeometryConfig>("GeometryConfig", Unknown::Ignore, field("canvas", &GeometryConfig::canvas));
}

}  // namespace

std::string_view geometry_document() { return geometry_json; }

Result<CanvasGeometry> parse_geometry(std::string_view document) {
    const GeometryConfig config = BC_TRY(json::read_text<GeometryConfig>(document));
    const CanvasConfig& c = config.canvas;
    const double w = c.reference_viewport.width;
    const double h = c.reference_viewport.height;
    CanvasGeometry g;
    g.app = {c.objects.app.width / w, c.objects.app.height / h};
    g.note = {c.objects.note.width / w, c.objects.note.height / h};
    g.file = {c.objects.file.width / w, c.objects.file.height / h};
    g.gap = {c.gap / w, c.gap / h};
    g.contact_epsilon = {c.contact_epsilon / w, c.contact_epsilon / h};
    return g;
}

const CanvasGeometry& canvas_geometry() {
    static const CanvasGeometry geometry = [] {
        auto parsed = parse_geometry(geometry_json);
        if (!parsed) {
            std::fprintf(stderr, "invalid embedded canvas geometry: %s\n", parsed.error().to_string().c_str());
            std::abort();
        }
        return *parsed;
    }();
    return geometry;
}

}  // namespace bc::types::canvas_geometry
