#pragma once

// A credential text whose buffer is overwritten with zeros when it is
// dropped or replaced, so no copy outlives its owner in memory. Move-only;
// copies are made explicitly with clone().

#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace bc::plugins::rclone {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string text) : m_text(std::move(text)) {}
    Secret(Secret&& other) noexcept : m_text(std::move(other.m_text)) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe();
            m_text = std::move(other.m_text);
            other.wipe();
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    Secret clone() const { return Secret(std::string(m_text)); }
    std::string_view view() const { return m_text; }
    bool empty() const { return m_text.empty(); }
    friend bool operator==(const Secret& a, const Secret& b) { return a.m_text == b.m_text; }

private:
    void wipe() {
        if (!m_text.empty()) explicit_bzero(m_text.data(), m_text.size());
        m_text.clear();
        m_text.shrink_to_fit();
    }
    std::string m_text;
};

// Overwrites a plain string that held a credential.
inline void wipe_string(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace bc::plugins::rclone
