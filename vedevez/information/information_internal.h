#pragma once
// Inside vedevez/information only: the limits of the exchange, the part
// container that the pump and the parcel import both build, and the file
// status helpers that never follow links.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vedevez/core/container.h"

namespace vedevez {

// A local record's content: 16 MiB.
inline constexpr std::size_t kMaxInformationContentBytes = 16777216;
// Slices of the outer envelope carried by one INFO_PART.
inline constexpr std::size_t kInformationPartBytes = 32768;
// The longest outer envelope (48 MiB), so at most 1536 parts.
inline constexpr std::size_t kMaxInformationCipherBytes = 50331648;
inline constexpr std::int64_t kMaxInformationParts = 1536;

inline constexpr std::string_view kPartType = "INFO_PART";
inline constexpr std::string_view kParcelType = "INFO_PARCEL";
inline constexpr std::string_view kContentType = "INFO_CONTENT";

// Parts of a cipher of `bytes` bytes, a partial last part counting as one.
inline std::size_t information_part_count(std::size_t bytes) {
  return (bytes + kInformationPartBytes - 1) / kInformationPartBytes;
}

// The id of the record, and of its incoming rows, of a transfer received
// in parts.
inline std::string receiving_record_id(std::string_view sender, std::string_view transfer_id) {
  return "received-" + std::string(sender) + "-" + std::string(transfer_id);
}

// A container of the exchange with its header set and no fields yet.
inline Container information_container(std::string_view type, std::string_view container_id,
                                       std::string_view from_node, std::string_view to_node,
                                       std::int64_t created_at) {
  Container container;
  container.container_id = container_id;
  container.type = type;
  container.from_node = from_node;
  container.to_node = to_node;
  container.created_at = created_at;
  return container;
}

// What every part of one transfer carries besides its slice.
struct PartHeader {
  std::string_view from_node;
  std::string_view to_node;
  std::int64_t created_at = 0;
  std::string_view transfer_id;
  std::string_view kind;
  std::string_view mode;
};

// The INFO_PART of slice `index` of `cipher`, with the container id
// "<transfer id>-<index>".
Container information_part(const PartHeader& header, std::string_view cipher, std::size_t index);
// The same part from its slice `data` of a cipher of `parts` parts.
Container information_part(const PartHeader& header, std::size_t parts, std::size_t index,
                           std::string_view data);

// Writes the INFO_PARCEL of a transfer to `path`: the header's ids, stamp,
// kind and mode, and `cipher`, which goes into the parcel's text and back
// to the caller, never copied.
void write_information_parcel(const PartHeader& header, std::string& cipher,
                              const std::filesystem::path& path);

class VedevezEngine;

inline constexpr char kNoMatchingExternalKey[] =
    "Подходящий внешний ключ отправителя не найден. Получите его через K / No matching sender "
    "external key; obtain it through K";

// An import whose cipher none of the sender's known external keys opens:
// the tag cannot tell a damaged copy from one sealed with a newer key.
inline constexpr char kParcelDoesNotOpen[] =
    "Ни один известный внешний ключ отправителя не открывает посылку: она повреждена или "
    "запечатана ключом, которого здесь ещё нет / No known external key of the sender opens the "
    "parcel: it is damaged, or sealed with a key not received yet";

// How a transfer's outer envelope stands with the sender's keys known now.
enum class OuterEnvelopeCheck {
  opens,         // a key of its mode opens it whole
  unverified,    // well formed, and no key of its mode is known yet
  no_key_opens,  // well formed, but none of the sender's known external keys opens it
  damaged,       // not one envelope of the sender, no GCM blob inside, or (mode
                 // "first") the node id does not open it
};
// Throws `SqliteError`.
OuterEnvelopeCheck check_outer_envelope(VedevezEngine& engine, std::string_view text,
                                        const std::string& sender, std::string_view mode);

// Status of `path` itself; a missing path is no error. Other failures
// throw std::filesystem::filesystem_error naming "symlink_status".
std::filesystem::file_status status_without_links(const std::filesystem::path& path);
bool is_link(const std::filesystem::path& path);
// Anything at `path` itself, a link (even a dangling one) included.
bool is_present(const std::filesystem::path& path);

}  // namespace vedevez
