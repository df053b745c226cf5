#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace bc::runtime {

class FairSemaphore;

namespace detail {
struct FairSemaphoreState;
}

// One permit of a FairSemaphore, held while the value lives. Move-only;
// destroying it (or release()) gives the permit to the oldest waiter, or back
// to the semaphore. The permit keeps the semaphore's state alive, so it may
// outlive the FairSemaphore object. Any thread may release it.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept : m_state(std::move(other.m_state)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

    // Gives the permit up early; a released or empty permit does nothing.
    void release() noexcept;
    bool holds() const noexcept { return m_state != nullptr; }

private:
    friend class FairSemaphore;
    friend struct detail::FairSemaphoreState;
    explicit SemaphorePermit(std::shared_ptr<detail::FairSemaphoreState> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::FairSemaphoreState> m_state;
};

// What a waiting acquire runs once its permit is granted.
using PermitContinuation = UniqueFunction<void(SemaphorePermit)>;

// Where a granted continuation runs.
enum class RunOn : std::uint8_t {
    Worker,    // a task on the runtime's worker pool
    Blocking,  // the runtime's blocking pool (file walks, long system calls)
};

// The ticket of a waiting acquire. Dropping it leaves the wait in place;
// withdraw() takes it back out.
class SemaphoreWait {
public:
    SemaphoreWait() = default;
    SemaphoreWait(SemaphoreWait&&) noexcept = default;
    SemaphoreWait& operator=(SemaphoreWait&&) noexcept = default;
    SemaphoreWait(const SemaphoreWait&) = delete;
    SemaphoreWait& operator=(const SemaphoreWait&) = delete;
    ~SemaphoreWait() = default;

    // Removes the wait if its permit was not granted yet: its continuation
    // (or one-shot) is then destroyed unrun, and true is returned. False when
    // the permit was already granted (the continuation runs or has run), or
    // the wait was withdrawn before.
    bool withdraw();

private:
    friend class FairSemaphore;
    SemaphoreWait(std::weak_ptr<detail::FairSemaphoreState> state, std::uint64_t id)
        : m_state(std::move(state)), m_id(id) {}

    std::weak_ptr<detail::FairSemaphoreState> m_state;
    std::uint64_t m_id = 0;
};

// A counting semaphore that grants permits strictly in the order asked
// (first come, first served: a free permit never overtakes a waiter), and
// whose waiters hold no thread. An asynchronous acquire queues a
// continuation; whoever releases the permit hands it to the oldest waiter and
// schedules that continuation on the waiter's runtime. FairSemaphore(1) is an
// asynchronous lock that may be held across long waits (move the permit along
// with the work).
//
// Thread-safe. The runtime given to acquire() must outlive the wait: a
// continuation whose runtime has shut down is destroyed unrun, and its permit
// goes on to the next waiter.
class FairSemaphore {
public:
    explicit FairSemaphore(std::size_t permits);
    FairSemaphore(const FairSemaphore&) = delete;
    FairSemaphore& operator=(const FairSemaphore&) = delete;
    // Waits still queued are destroyed unrun; permits still held stay valid.
    ~FairSemaphore();

    // Runs `then` with a permit on `runtime` (worker or blocking pool) once
    // one is free and every earlier waiter has been served. Even with a free
    // permit `then` runs on the runtime, never inside this call.
    SemaphoreWait acquire(PermitContinuation then, RunOn where = RunOn::Worker, Runtime& runtime = Runtime::current());

    // The same with a one-shot: the receiver gets the permit when granted.
    // A dropped receiver passes its permit on when its turn comes. For code
    // that must block anyway (blocking-pool threads, tests).
    OneShotReceiver<SemaphorePermit> acquire_oneshot();

    // A permit now, when one is free and nobody waits; else nothing.
    std::optional<SemaphorePermit> try_acquire();

    std::size_t available() const;
    // Waits not yet granted.
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::FairSemaphoreState> m_state;
};

}  // namespace bc::runtime
