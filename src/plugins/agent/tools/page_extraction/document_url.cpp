/*
 * Decides by the file extension in a URL's path whether the address points at a document. Query
 * and fragment are not part of the path, so "?file=a.pdf" does not count.
 */
#include "plugins/agent/tools/page_extraction/document_url.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <string>

namespace bc::plugins::agent::tools::page_extraction {

bool is_document_url(std::string_view address) {
    const auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return false;
    const std::string_view path = parsed->encoded_path();
    // "/files/Report.PDF" gives "Report.PDF" and then "pdf"; a path ending in "/" gives an empty
    // segment, which has no dot.
    const std::string_view segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const auto dot = segment.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string extension(segment.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::array<std::string_view, 8> documents = {"pdf", "doc",  "xls",  "ppt",
                                                                  "zip", "docx", "xlsx", "pptx"};
    for (const auto known : documents) {
        if (extension == known) return true;
    }
    return false;
}

}  // namespace bc::plugins::agent::tools::page_extraction
