#pragma once

// A service of one application held as its managed state: the composition
// root gives it at start-up; an application given none (the shell of a test
// or a tool) makes its own at the first use. Managed state is moved in, so
// the service, which need not move, is held by pointer.

#include <memory>

#include "platform/shell/app.hpp"

namespace bc::platform::shell {

template <class T>
struct HeldService {
    std::shared_ptr<T> service;
};

// For the composition root, before the application is built.
template <class T>
void give_service(Builder& builder, std::shared_ptr<T> service) {
    builder.manage(HeldService<T>{std::move(service)});
}

// False when the application has one already (the first is kept).
template <class T>
bool give_service(const AppHandle& app, std::shared_ptr<T> service) {
    return app.manage(HeldService<T>{std::move(service)});
}

template <class T>
T& service_of(const AppHandle& app) {
    if (auto* held = app.try_state<HeldService<T>>()) return *held->service;
    // Two first calls at once: the first registration wins and both read it.
    (void)app.manage(HeldService<T>{std::make_shared<T>()});
    return *app.state<HeldService<T>>().service;
}

}  // namespace bc::platform::shell
