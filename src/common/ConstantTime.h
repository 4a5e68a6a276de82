#pragma once
// Comparing a secret (the per-start token) with what a client sent. Equal-length inputs take the
// same time whatever they hold, so the secret cannot be guessed byte by byte from response times.
// Standard C++ only.

#include <string_view>

namespace kavo {

inline bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace kavo
