#include "types/canvas_geometry.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/json_record.hpp"

namespace bc::types::canvas_geometry {
namespace {

constexpr std::string_view geometry_json = R"json({
  "_comment": {
    "canvas": "Размеры объектов, gap и contactEpsilon заданы для referenceViewport в логических CSS px и масштабируются по соответствующей оси окна. Размер app используется также для split.",
    "appSize": {
      "width": "(1440 − 2×4 + 2×8) / 3 = 482⅔ px. 4 — боковой отступ активного окна, 8 — отступ изображения карточки.",
      "height": "(900 − 40 − 44 + 40 + 8) / 3 = 288 px. 40 — высота заголовка, 44 — высота дока, 8 — нижний отступ изображения.",
      "calibration": "Это фиксированные размеры для referenceViewport 1440×900. Изменение параметров app или dock не пересчитывает их автоматически."
    },
    "interface": "Параметры app и dock заданы в базовых логических CSS px. Для оформления карточек применяется существующая компенсация zoom; эти параметры не определяют модельный размер объекта."
  },
  "canvas": {
    "referenceViewport": { "width": 1440, "height": 900 },
    "objects": {
      "app": { "width": 482.6666666666667, "height": 288 },
      "note": { "width": 240, "height": 150 },
      "file": { "width": 120, "height": 75 }
    },
    "gap": 10,
    "contactEpsilon": 0.000001
  },
  "app": {
    "headerHeight": 40,
    "windowSideInset": 4,
    "cardImageInset": 8
  },
  "dock": {
    "itemSize": 36,
    "paddingY": 4
  }
}
)json";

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
    return record<Size>("Size", Unknown::Deny, field("width", &Size::width),
                        field("height", &Size::height));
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
                                field("objects", &CanvasConfig::objects),
                                field("gap", &CanvasConfig::gap),
                                field("contactEpsilon", &CanvasConfig::contact_epsilon));
}

// Only "canvas" is read; the front end's chrome members are skipped.
constexpr auto json_record(json::Tag<GeometryConfig>) {
    using namespace json;
    return record<GeometryConfig>("GeometryConfig", Unknown::Ignore,
                                  field("canvas", &GeometryConfig::canvas));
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
            std::fprintf(stderr, "invalid embedded canvas geometry: %s\n",
                         parsed.error().to_string().c_str());
            std::abort();
        }
        return *parsed;
    }();
    return geometry;
}

}  // namespace bc::types::canvas_geometry
