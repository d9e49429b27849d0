// The automation Boolean and the small tagged value that stand in for
// VARIANT_BOOL and VARIANT on the engine objects' interfaces.
//
// What callers may rely on:
// - VARIANT_BOOL is 16 bits; VARIANT_TRUE is -1 and VARIANT_FALSE 0.
// - CVariant holds nothing (std::monostate, a value left untouched), a
//   UTF-16 text, a 16- or 32-bit integer, a single or double real, or a
//   Boolean. A default-constructed CVariant holds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

using CVariant =
    std::variant<std::monostate, std::u16string, int16_t, int32_t, float, double, bool>;
