#include "types/get_icon_and_app_from_file.hpp"

#include <algorithm>
#include <string_view>

namespace bc::types::get_icon_and_app_from_file {

bool icon_order_less(const Icon& a, const Icon& b) {
    if (a.width != b.width) return a.width < b.width;
    if (a.height != b.height) return a.height < b.height;
    // char_traits<char> compares as unsigned bytes, so paths with bytes of
    // 0x80 and above order after ASCII, whatever the signedness of char.
    return std::string_view(a.path) < std::string_view(b.path);
}

void sort_icons(std::vector<Icon>& icons) { std::stable_sort(icons.begin(), icons.end(), icon_order_less); }

void dedup_icons_by_size(std::vector<Icon>& icons) {
    // Same size is an equivalence, so comparing with the last kept icon (what
    // std::unique does) is the rule.
    auto end = std::unique(icons.begin(), icons.end(), [](const Icon& kept, const Icon& next) {
        return kept.width == next.width && kept.height == next.height;
    });
    icons.erase(end, icons.end());
}

std::vector<Icon> normalize_icons(std::vector<Icon> icons) {
    std::erase_if(icons, [](const Icon& icon) { return icon.width == 0 || icon.height == 0; });
    sort_icons(icons);
    dedup_icons_by_size(icons);
    return icons;
}

}  // namespace bc::types::get_icon_and_app_from_file
