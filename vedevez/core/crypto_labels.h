#pragma once
// Fixed labels bound into finance cryptography. Every node must use the same
// bytes, so they are written here once and never changed.

#include <string_view>

namespace vedevez {

// Associated-data prefix of every "KIVCRYPT/1" sealed value, before the
// caller's context label: 13 bytes ending in "|".
inline constexpr std::string_view kSealedValuePrefix = "KIVCRYPT-v01|";
// Mixed into the protection channel key derivation: 20 bytes ending in ":".
inline constexpr std::string_view kProtectionChannelLabel = "kiv-code-channel/v1:";
// Context label of a protected payment's sealed directive, before the
// payment id: 22 bytes ending in ":".
inline constexpr std::string_view kDirectiveLabel = "kiv-code-directive/v1:";
// Context label of a sealed code attempt, before the payment and attempt
// ids: 20 bytes ending in ":".
inline constexpr std::string_view kAttemptLabel = "kiv-code-attempt/v1:";

static_assert(kSealedValuePrefix.size() == 13 && kSealedValuePrefix.back() == '|');
static_assert(kProtectionChannelLabel.size() == 20 && kProtectionChannelLabel.back() == ':');
static_assert(kDirectiveLabel.size() == 22 && kDirectiveLabel.back() == ':');
static_assert(kAttemptLabel.size() == 20 && kAttemptLabel.back() == ':');

}  // namespace vedevez
