#include "plugins/agent/llm/input_items.hpp"

#include <utility>

namespace bc::plugins::agent::llm {

namespace {

// "data:{media type};base64," then the text, built in one allocation.
std::string data_url(std::string_view media_type, std::string base64) {
    std::string url;
    url.reserve(media_type.size() + 13 + base64.size());
    url.append("data:").append(media_type).append(";base64,").append(base64);
    return url;
}

}  // namespace

nlohmann::json image_item(std::string_view media_type, std::string base64) {
    nlohmann::json item = nlohmann::json::object();
    item["detail"] = "auto";
    item["image_url"] = data_url(media_type, std::move(base64));
    item["type"] = "input_image";
    return item;
}

nlohmann::json pdf_item(std::string filename, std::string base64) {
    nlohmann::json item = nlohmann::json::object();
    item["file_data"] = data_url("application/pdf", std::move(base64));
    item["filename"] = std::move(filename);
    item["type"] = "input_file";
    return item;
}

nlohmann::json audio_item(std::string_view format, std::string base64) {
    nlohmann::json audio = nlohmann::json::object();
    audio["data"] = std::move(base64);
    audio["format"] = format;
    nlohmann::json item = nlohmann::json::object();
    item["input_audio"] = std::move(audio);
    item["type"] = "input_audio";
    return item;
}

nlohmann::json attached_text_item(std::string_view name, std::string_view text) {
    std::string joined;
    joined.reserve(name.size() + text.size() + 17);
    joined.append("Attached file: ").append(name).append("\n\n").append(text);
    nlohmann::json item = nlohmann::json::object();
    item["text"] = std::move(joined);
    item["type"] = "input_text";
    return item;
}

}  // namespace bc::plugins::agent::llm
