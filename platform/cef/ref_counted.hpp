#pragma once

// Reference counting of the engine's objects and of the handlers the system
// gives the engine.
//
// An object is destroyed when its last reference goes, but never off the
// engine's UI thread while an engine is installed: a last release elsewhere
// posts the destruction to the UI thread. When the engine refuses that post
// (before it started, after it shut down) the object goes to the graveyard:
// it is counted and never destroyed. Without an installed engine there is
// nothing to protect and the object dies where it is released.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace bc::platform::cef {

class RefCounted;

namespace detail {
void destroy_object(const RefCounted* object) noexcept;
void delete_now(const RefCounted* object) noexcept;
}  // namespace detail

class RefCounted {
public:
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    // Any thread.
    void add_ref() const noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release() const noexcept {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            detail::destroy_object(this);
        }
    }
    bool has_one_ref() const noexcept { return m_refs.load(std::memory_order_acquire) == 1; }

protected:
    RefCounted() = default;
    virtual ~RefCounted() = default;

private:
    friend void detail::delete_now(const RefCounted* object) noexcept;
    mutable std::atomic<std::int32_t> m_refs{0};
};

// An intrusive counted reference. Copying adds a reference, destruction
// releases one. Not synchronised itself: one RefPtr variable per thread.
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(std::nullptr_t) {}
    // Takes a new reference to `object` (which may be null).
    explicit RefPtr(T* object) : m_ptr(object) {
        if (m_ptr) m_ptr->add_ref();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.m_ptr) {}
    RefPtr(RefPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> RefPtr(const RefPtr<U>& other) : RefPtr(other.get()) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> RefPtr(RefPtr<U>&& other)
    noexcept : m_ptr(other.detach()) {}
    ~RefPtr() { reset(); }

    RefPtr& operator=(RefPtr other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }

    void reset() noexcept {
        if (T* p = std::exchange(m_ptr, nullptr)) p->release();
    }
    // Gives up ownership of the reference without releasing it.
    T* detach() noexcept { return std::exchange(m_ptr, nullptr); }

    T* get() const noexcept { return m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.m_ptr == b.m_ptr; }
    friend bool operator==(const RefPtr& a, std::nullptr_t) { return a.m_ptr == nullptr; }

private:
    T* m_ptr = nullptr;
};

template <class T, class... Args>
RefPtr<T> make_ref(Args&&... args) {
    return RefPtr<T>(new T(std::forward<Args>(args)...));
}

// Objects whose destruction was refused after shutdown, process-wide.
std::size_t graveyard_count() noexcept;

}  // namespace bc::platform::cef
