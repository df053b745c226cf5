/*
 * Builds the JSON objects for files attached to a user message. Images and PDFs share one helper
 * that turns their bytes into a data URL, audio goes as bare base64 beside its format, and text is
 * put under a line with its name. The functions share no state and check neither media type nor
 * content.
 */
#include "plugins/agent/llm/input_items.hpp"

#include <utility>

#include "util/base64.hpp"

namespace bc::plugins::agent::llm {

namespace {

// "data:{media type};base64," then the bytes' base64, in one allocation;
// the bytes are released.
std::string data_url(std::string_view media_type, std::string bytes) {
    std::string url;
    // 13 is the length of "data:" plus ";base64,". Base64 writes 4 characters for each started
    // group of 3 bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    url.reserve(media_type.size() + 13 + (bytes.size() + 2) / 3 * 4);
    url.append("data:").append(media_type).append(";base64,");
    util::base64::encode_append(url, bytes);
    // Swapping with a temporary frees the buffer, where clear() could keep its capacity.
    std::string().swap(bytes);
    return url;
}

}  // namespace

nlohmann::json image_item(std::string_view media_type, std::string bytes) {
    nlohmann::json item = nlohmann::json::object();
    item["detail"] = "auto";
    item["image_url"] = data_url(media_type, std::move(bytes));
    item["type"] = "input_image";
    return item;
}

nlohmann::json pdf_item(std::string filename, std::string bytes) {
    nlohmann::json item = nlohmann::json::object();
    item["file_data"] = data_url("application/pdf", std::move(bytes));
    item["filename"] = std::move(filename);
    item["type"] = "input_file";
    return item;
}

nlohmann::json audio_item(std::string_view format, std::string bytes) {
    std::string text;
    util::base64::encode_append(text, bytes);
    std::string().swap(bytes);
    nlohmann::json audio = nlohmann::json::object();
    audio["data"] = std::move(text);
    audio["format"] = format;
    nlohmann::json item = nlohmann::json::object();
    item["input_audio"] = std::move(audio);
    item["type"] = "input_audio";
    return item;
}

nlohmann::json attached_text_item(std::string_view name, std::string_view text) {
    std::string joined;
    // 17 is "Attached file: " (15) plus the two newlines.
    joined.reserve(name.size() + text.size() + 17);
    joined.append("Attached file: ").append(name).append("\n\n").append(text);
    nlohmann::json item = nlohmann::json::object();
    item["text"] = std::move(joined);
    item["type"] = "input_text";
    return item;
}

}  // namespace bc::plugins::agent::llm
