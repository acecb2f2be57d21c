#pragma once
// One finance window per node directory: the lock name of a directory and
// the texts of the hand-over. Shared inside vedevez/window and its tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace vedevez {

// The tag of a hand-over record: the letters KIV1.
inline constexpr std::uint32_t kHandOverTag = 0x4B495631;
inline constexpr std::size_t kMaxPendingLinks = 16;
inline constexpr std::string_view kInstanceStartingText =
    "Vedevez уже запускается. Повторите ссылку после открытия окна / Vedevez is starting. Retry "
    "after its window opens";
inline constexpr std::string_view kLinkNotAcceptedText =
    "Ссылка не принята. Повторите позже / Link was not accepted. Retry later";

// 64-bit FNV-1a over the UTF-16 units of `path` (UTF-8), A to Z lowered.
std::uint64_t instance_lock_hash(std::string_view path);
// "KivVedevezBrowser-" and the decimal hash.
std::string instance_lock_name(std::string_view canonical_directory);

}  // namespace vedevez
