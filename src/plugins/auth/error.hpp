#pragma once

// Sign-in errors with what to do about them: keep the session and retry
// later (Transient), throw it away (InvalidSession), go on signed out because
// the keychain cannot be used (CredentialStoreUnavailable), or report
// (Fatal). The class survives contexts added around the error on the way up;
// the front end only ever sees the text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/failure.hpp"

namespace bc::plugins::auth {

enum class AuthErrorClass { Transient, InvalidSession, CredentialStoreUnavailable, Fatal };

// "Transient", "InvalidSession", "CredentialStoreUnavailable", "Fatal".
std::string_view class_name(AuthErrorClass error_class);

struct AuthError {
    // None for an unclassified error.
    std::optional<AuthErrorClass> error_class;
    Failure failure;

    // The message with its chain of causes, outermost first.
    std::string to_string() const { return failure.to_string(); }
    AuthError&& context(std::string text) && {
        failure.context(std::move(text));
        return std::move(*this);
    }
};

template <class T>
class [[nodiscard]] AuthResult : public std::expected<T, AuthError> {
    using Base = std::expected<T, AuthError>;

public:
    using Base::Base;
    AuthResult(const Base& b) : Base(b) {}
    AuthResult(Base&& b) : Base(std::move(b)) {}
    AuthResult context(std::string text) && {
        if (!this->has_value()) this->error().failure.context(std::move(text));
        return std::move(*this);
    }
};

// A new error with that message and no cause.
inline std::unexpected<AuthError> classified(AuthErrorClass error_class, std::string message) {
    return std::unexpected(AuthError{error_class, Failure(std::move(message))});
}
// `cause` under the context `message`.
inline std::unexpected<AuthError> contextual(AuthErrorClass error_class, std::string message, Failure cause) {
    return std::unexpected(AuthError{error_class, std::move(cause).context(std::move(message))});
}
inline std::unexpected<AuthError> plain(std::string message) {
    return std::unexpected(AuthError{std::nullopt, Failure(std::move(message))});
}
inline std::unexpected<AuthError> plain(Failure failure) {
    return std::unexpected(AuthError{std::nullopt, std::move(failure)});
}

}  // namespace bc::plugins::auth
