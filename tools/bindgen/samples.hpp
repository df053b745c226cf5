#pragma once

// The samples file: what the C++ writers write for each named type's samples,
// each assigned to its declared type, for the TypeScript compiler to check
// against the declarations.

#include <string>
#include <string_view>

#include "util/json_describe.hpp"

namespace bc::bindgen {

// A TypeScript module importing the sampled types from `declarations` (the
// module path, without ".d.ts") with one `export const s_<Name>_<n>: Name =
// <JSON>;` per sample, in collection order.
std::string write_samples(const json::TypeCollection& types, std::string_view declarations);

}  // namespace bc::bindgen
