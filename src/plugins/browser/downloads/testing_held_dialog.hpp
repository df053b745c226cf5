#pragma once

// For tests: a file dialog that stays open until the test answers it, as a
// person who leaves the save panel open does. Tests only.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/os/file_dialog/file_dialog.hpp"

namespace bc::plugins::browser::downloads::testing {

class HeldDialog final : public platform::os::file_dialog::Backend {
public:
    platform::os::file_dialog::Choice show(platform::os::file_dialog::Pick,
                                           const platform::os::file_dialog::FileDialog&) override {
        std::unique_lock lock(m_mutex);
        ++m_asked;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_answer.has_value(); });
        return *m_answer;
    }
    // Whether the dialog was shown within a minute.
    bool wait_asked() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_asked > 0; });
    }
    void answer(platform::os::file_dialog::Choice choice) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(choice);
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_asked = 0;
    std::optional<platform::os::file_dialog::Choice> m_answer;
};

}  // namespace bc::plugins::browser::downloads::testing
