/*
 * Turns the samples of each type into TypeScript constants annotated with that type, gathering
 * them first so that the import list and the constants cover the same types.
 */
#include "samples.hpp"

#include <utility>
#include <vector>

namespace bc::bindgen {

std::string write_samples(const json::TypeCollection& types, std::string_view declarations) {
    std::vector<std::pair<std::string_view, std::vector<Json>>> sampled;
    for (const json::NamedType& type : types.types()) {
        if (!type.samples) continue;
        std::vector<Json> samples = type.samples(types, type);
        // A type whose sampler gives nothing stays out of the list, so the module imports no name
        // it does not use.
        if (!samples.empty()) sampled.emplace_back(type.name, std::move(samples));
    }
    std::string out =
        "// Written by brindlecourt-bindgen --samples: what the C++ writers write, each\n"
        "// value assigned to its declared type.\n"
        "import type {\n";
    for (const auto& [name, samples] : sampled) out.append("  ").append(name).append(",\n");
    out.append("} from \"").append(declarations).append("\";\n");
    for (const auto& [name, samples] : sampled) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            out.append("\nexport const s_").append(name).append("_").append(std::to_string(i)).append(": ");
            out.append(name).append(" = ");
            // With `replace`, invalid UTF-8 in a sample is written as U+FFFD, where the default
            // handler would throw.
            out.append(samples[i].dump(2, ' ', false, Json::error_handler_t::replace)).append(";\n");
        }
    }
    return out;
}

}  // namespace bc::bindgen
