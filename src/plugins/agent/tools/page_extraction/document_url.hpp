#pragma once

#include <string_view>

namespace bc::plugins::agent::tools::page_extraction {

// Whether the address names a downloadable document rather than a web page:
// the last segment of its path ends in .pdf, .doc, .xls, .ppt, .zip, .docx,
// .xlsx or .pptx (ASCII letter case ignored). Text that does not parse as a
// URL is not a document.
bool is_document_url(std::string_view address);

}  // namespace bc::plugins::agent::tools::page_extraction
