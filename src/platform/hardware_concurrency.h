#pragma once

namespace kv::platform {

// Number of hardware threads the system reports (0 when it cannot tell), or the value set by
// setHardwareConcurrencyOverride.
unsigned hardwareConcurrency() noexcept;

// Makes hardwareConcurrency() report `count` (tests emulate other machines with it); a negative
// count returns to the system's value.
void setHardwareConcurrencyOverride(int count) noexcept;

}  // namespace kv::platform
