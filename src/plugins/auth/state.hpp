#pragma once

// The signed-in session. Sign-in is not part of this build yet: the session
// is anonymous.

#include <memory>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::auth {

class AuthState {
public:
    static AuthState create(const platform::shell::AppHandle& app);
    bool signed_in() const { return false; }
};

}  // namespace bc::plugins::auth
