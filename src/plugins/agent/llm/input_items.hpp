#pragma once

// The input items of a user message beyond its text: images, PDF files,
// audio and attached text, in the Responses API's forms. Each takes the
// file's raw bytes by value, writes their base64 straight into the item's
// text and releases them, so a file is held at most raw plus encoded.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bc::plugins::agent::llm {

// {"detail":"auto","image_url":"data:{media type};base64,{b64}","type":"input_image"}
nlohmann::json image_item(std::string_view media_type, std::string bytes);
// {"file_data":"data:application/pdf;base64,{b64}","filename":{name},"type":"input_file"}
nlohmann::json pdf_item(std::string filename, std::string bytes);
// {"input_audio":{"data":{b64},"format":{format}},"type":"input_audio"}
nlohmann::json audio_item(std::string_view format, std::string bytes);
// {"text":"Attached file: {name}\n\n{text}","type":"input_text"}
nlohmann::json attached_text_item(std::string_view name, std::string_view text);

}  // namespace bc::plugins::agent::llm
