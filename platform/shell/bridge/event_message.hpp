#pragma once

// One emission of an event on its way to the pages: its name, its payload and
// the frame text {"event":..,"payload":..}, written at the first socket that
// wants it and then shared by every socket it goes to. An emission that no
// socket wants is never written.
//
// Lives as long as the emission (it refers to the caller's name and
// payload); the frame text it hands out may outlive it. frame() may be
// called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace bc::platform::shell::bridge {

class EventMessage {
public:
    EventMessage(std::string_view name, const Json& payload) : m_name(name), m_payload(payload) {}
    EventMessage(const EventMessage&) = delete;
    EventMessage& operator=(const EventMessage&) = delete;

    std::string_view name() const { return m_name; }
    const Json& payload() const { return m_payload; }

    const std::shared_ptr<const std::string>& frame() const;
    // Whether the frame text was written (for tests).
    bool written() const { return m_frame != nullptr; }

private:
    std::string_view m_name;
    const Json& m_payload;
    mutable std::once_flag m_once;
    mutable std::shared_ptr<const std::string> m_frame;
};

}  // namespace bc::platform::shell::bridge
