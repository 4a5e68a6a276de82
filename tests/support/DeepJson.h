#pragma once
// JSON texts nested to a chosen depth, for the readers that must refuse hostile nesting.

#include <string>

namespace kavo::test {

// `levels` arrays inside each other: "[[[]]]" for 3.
inline std::string nestedJsonArrays(int levels) {
    return std::string(std::size_t(levels), '[') + std::string(std::size_t(levels), ']');
}

}  // namespace kavo::test
