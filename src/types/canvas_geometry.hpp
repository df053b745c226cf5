#pragma once

#include <string_view>

#include "util/failure.hpp"

namespace bc::types::canvas_geometry {

// Model sizes of canvas objects as fractions of the reference viewport: x
// values divided by its width, y values by its height.
struct AxisPair {
    double x = 0;
    double y = 0;
    friend bool operator==(const AxisPair&, const AxisPair&) = default;
};

struct CanvasGeometry {
    AxisPair app;
    AxisPair note;
    AxisPair file;
    AxisPair gap;
    AxisPair contact_epsilon;
    friend bool operator==(const CanvasGeometry&, const CanvasGeometry&) = default;
};

// The run's geometry, built from the embedded document on first use (any
// thread; later calls take no lock). A document that does not read is a
// defect of the build: the process aborts with "invalid embedded canvas
// geometry: <reason>".
const CanvasGeometry& canvas_geometry();

// The embedded geometry document.
std::string_view geometry_document();

// Reads a geometry document; exposed so that the reading rules can be checked.
Result<CanvasGeometry> parse_geometry(std::string_view document);

}  // namespace bc::types::canvas_geometry
