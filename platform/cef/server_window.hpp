#pragma once

// What both engines share of their windows: the live-object counters, and a
// top-level window that is a window of the window server with the browser
// views inside it. Each engine adds its thread check and what a view does in
// its window (its browser comes to life when added, and goes when the window
// closes).

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/cef/engine.hpp"
#include "platform/cef/objects.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef {

// An engine's live objects, by kind. Any thread.
struct LiveCounters {
    std::atomic<std::size_t> browsers{0}, windows{0}, views{0}, contexts{0}, registrations{0}, objects{0};

    // Writes the live counts into `out` (the task counts are left alone).
    void fill(EngineCounts& out) const;
};

// Counts one live engine object (and one of `kind`, when given) for as long
// as it lives, and keeps the engine's core alive as long. `Core` derives from
// LiveCounters.
template <class Core>
class LiveCount {
public:
    explicit LiveCount(std::shared_ptr<Core> core, std::atomic<std::size_t>* kind = nullptr)
        : m_core(std::move(core)), m_kind(kind) {
        m_core->objects.fetch_add(1);
        if (m_kind) m_kind->fetch_add(1);
    }
    LiveCount(const LiveCount&) = delete;
    LiveCount& operator=(const LiveCount&) = delete;
    ~LiveCount() {
        m_core->objects.fetch_sub(1);
        if (m_kind) m_kind->fetch_sub(1);
    }
    const std::shared_ptr<Core>& core() const { return m_core; }

private:
    std::shared_ptr<Core> m_core;
    std::atomic<std::size_t>* m_kind;
};

// A window-server window top-level window. UI thread only, as the interface
// says; every call passes the engine's check (enter) first and does nothing
// when it refuses.
class ServerWindow : public Window {
public:
    ~ServerWindow() override;

    // Makes the server window (the delegate's initial bounds; 800 x 600 when
    // they are empty), a child of the delegate's parent window when it names
    // an open one, and tells the delegate. False: the server made none (or
    // refused the parent).
    bool open();

    void add_child_view(RefPtr<BrowserView> view) final;
    void show() final;
    void hide() final;
    // Asks the delegate's can_close; then the window and its browsers go.
    void close() final;
    bool is_closed() final;
    bool is_visible() final;
    void activate() final;
    // A negative width or height is taken as 0.
    void set_bounds(Rect bounds) final;
    Rect bounds() final;
    Rect client_area_bounds_in_screen() final;
    windowing::WindowId window_handle() final;
    std::vector<RefPtr<BrowserView>> child_views() final;

protected:
    // `counters` is the engine's core, kept alive by the window.
    ServerWindow(std::shared_ptr<LiveCounters> counters, RefPtr<WindowDelegate> delegate);

    // The engine's check before the call named `call` ("Window::show"):
    // false refuses it.
    virtual bool enter(std::string_view call) = 0;
    // The window server; null once the engine let go of it.
    virtual windowing::WindowServer* server() const = 0;
    // `view` was added: its browser comes to life at the window's size.
    virtual void attach_view(BrowserView& view, Rect bounds) = 0;
    // The window closed: the browser of `view` goes with it.
    virtual void close_view(BrowserView& view) = 0;

private:
    // Our top-left coordinates in the server's bottom-left ones.
    windowing::Rect to_server(Rect r) const;

    std::shared_ptr<LiveCounters> m_counters;
    RefPtr<WindowDelegate> m_delegate;
    std::vector<RefPtr<BrowserView>> m_views;
    windowing::WindowId m_id = 0;
    Rect m_bounds;
    bool m_visible = false;
    bool m_closed = false;
    bool m_live = false;
};

}  // namespace bc::platform::cef
