#pragma once

// The cleaned article's markup: an allow-list of elements and attributes,
// written by our own iterative UTF-8 writer (libxml2's HTML writer recurses
// and turns every non-ASCII letter into an entity).

#include <libxml/tree.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <functional>

namespace bc::plugins::agent::tools::page_extraction::writer {

enum class ElementRule : unsigned char {
    Keep,    // written with its allowed attributes
    Drop,    // left out with everything inside
    Unwrap,  // its content written without it
};

// By lower-case element name.
ElementRule element_rule(std::string_view name);

// The absolute http(s) base that relative addresses resolve against: the
// frame's address, replaced by an http(s) <base href> (itself resolved
// against the frame's address). Nothing when neither is usable.
std::optional<std::string> resolve_base(std::optional<std::string_view> frame_address,
                                        std::optional<std::string_view> base_href);

// An attribute value as an address: http(s) resolved against `base`,
// mailto and fragments only for links, data:image/png|jpeg|gif|webp only for
// images. Anything else (another scheme in any spelling, a relative address
// without a base, text that does not parse) gives nothing.
enum class UrlUse : unsigned char { Link, Image };
std::optional<std::string> clean_url(std::string_view raw, const std::optional<std::string>& base, UrlUse use);

// The text of an attribute (its text children joined).
std::string attribute_text(const xmlAttr* attribute);

struct Written {
    std::size_t characters = 0;  // of text written, whitespace runs counted once
};

// Writes each root's content (the roots themselves by the same rules) into
// `out`, inside nothing: the caller wraps it. `skip` says whether an element
// is left out with its content besides the allow-list's own drops.
Written write_nodes(std::span<const xmlNode* const> roots, const std::optional<std::string>& base,
                    const std::function<bool(const xmlNode*)>& skip, std::string& out);

}  // namespace bc::plugins::agent::tools::page_extraction::writer
