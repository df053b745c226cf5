#pragma once

// The records of the canvas app previews read: what the front end asks for
// (a context and how many apps) and what it gets back (the most recently
// activated apps with their icons).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace bc::plugins::db::types {

struct CanvasAppPreviewsByContextInput {
    // A UUID in text form; the query's cast checks it.
    std::string context_id;
    // How many apps at most; none means the default.
    std::optional<std::int64_t> limit;

    friend bool operator==(const CanvasAppPreviewsByContextInput&, const CanvasAppPreviewsByContextInput&) = default;
};

struct CanvasAppPreview {
    std::string context_id;
    std::string app_id;
    // As stored; "" for an app without an icon.
    std::string icon;

    friend bool operator==(const CanvasAppPreview&, const CanvasAppPreview&) = default;
};

struct CanvasAppPreviewsByContextOutput {
    // Most recently activated first.
    std::vector<CanvasAppPreview> preview_apps;

    friend bool operator==(const CanvasAppPreviewsByContextOutput&, const CanvasAppPreviewsByContextOutput&) = default;
};

constexpr auto json_record(json::Tag<CanvasAppPreviewsByContextInput>) {
    using namespace json;
    using R = CanvasAppPreviewsByContextInput;
    return record<R>("CanvasAppPreviewsByContextInput", Unknown::Ignore, field("contextId", &R::context_id),
                     field("limit", &R::limit));
}

constexpr auto json_record(json::Tag<CanvasAppPreview>) {
    using namespace json;
    using R = CanvasAppPreview;
    return record<R>("CanvasAppPreview", Unknown::Ignore, field("contextId", &R::context_id),
                     field("appId", &R::app_id), field("icon", &R::icon));
}

constexpr auto json_record(json::Tag<CanvasAppPreviewsByContextOutput>) {
    using namespace json;
    using R = CanvasAppPreviewsByContextOutput;
    return record<R>("CanvasAppPreviewsByContextOutput", Unknown::Ignore, field("previewApps", &R::preview_apps));
}

}  // namespace bc::plugins::db::types
