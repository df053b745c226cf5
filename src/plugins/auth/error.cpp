/*
 * Maps an error class to its fixed name, with one case for each enumerator.
 */
#include "plugins/auth/error.hpp"

namespace bc::plugins::auth {

std::string_view class_name(AuthErrorClass error_class) {
    switch (error_class) {
        case AuthErrorClass::Transient: return "Transient";
        case AuthErrorClass::InvalidSession: return "InvalidSession";
        case AuthErrorClass::CredentialStoreUnavailable: return "CredentialStoreUnavailable";
        case AuthErrorClass::Fatal: return "Fatal";
    }
    // Reached only by a value outside the enumerators.
    return "Fatal";
}

}  // namespace bc::plugins::auth
