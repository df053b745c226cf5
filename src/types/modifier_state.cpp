#include "types/modifier_state.hpp"

namespace bc::types::modifier_state {

ModifierKeyState key_state(std::uint64_t flags, ModifierKey key) {
    return (flags & flag_mask(key)) != 0 ? ModifierKeyState::Pressed : ModifierKeyState::Released;
}

}  // namespace bc::types::modifier_state
