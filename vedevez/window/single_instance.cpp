// One window per node directory. The first start holds a lock named after
// the canonical directory and listens for hand-over records under the same
// name; a second start finds the lock taken, hands its link (or, without
// one, a request to come forward) to the first and ends.

#include "vedevez/window/single_instance.h"

#include <filesystem>
#include <stdexcept>

#include "platform/proc/proc.h"
#include "platform/ui/link_channel.h"
#include "vedevez/window/gui.h"

namespace vedevez {
namespace {

constexpr auto kHandOverTimeout = std::chrono::milliseconds(3000);
constexpr std::size_t kMinRecord = 2;
constexpr std::size_t kMaxRecord = kMaxLinkBytes + 1;

// UTF-8 to UTF-16 units; a malformed byte counts as U+FFFD.
std::u16string utf16_units(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int extra = -1;
    char32_t code = 0;
    if (byte < 0x80) {
      extra = 0;
      code = byte;
    } else if ((byte >> 5) == 6) {
      extra = 1;
      code = byte & 0x1F;
    } else if ((byte >> 4) == 14) {
      extra = 2;
      code = byte & 0x0F;
    } else if ((byte >> 3) == 30) {
      extra = 3;
      code = byte & 0x07;
    }
    bool is_valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; is_valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) is_valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (!is_valid || code > 0x10FFFF) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

}  // namespace

std::uint64_t instance_lock_hash(std::string_view path) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char16_t unit : utf16_units(path)) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    hash ^= unit;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string instance_lock_name(std::string_view canonical_directory) {
  return "KivVedevezBrowser-" + std::to_string(instance_lock_hash(canonical_directory));
}

bool Gui::acquire_instance_lock(std::string_view link) {
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(node_directory_);
  const std::string name = instance_lock_name(canonical.string());
  bool busy = false;
  std::string reason;
  std::optional<platform::proc::LockFile> lock =
      platform::proc::try_lock_named_mutex(name, &busy, &reason);
  if (lock) {
    instance_lock_ = std::make_unique<platform::proc::LockFile>(std::move(*lock));
    // Without a listener a second start reports that this one is starting.
    link_channel_ = ui_.listen_links(name, [this](std::uint32_t tag, std::string_view data) {
      if (tag == kHandOverTag && data.empty()) {
        if (!ready_ || !window_) return false;
        window_->raise();
        return true;
      }
      if (!queue_copydata_request(tag, data)) return false;
      window_->raise();
      return true;
    });
    return false;
  }
  if (!busy) throw std::runtime_error("Cannot create Vedevez instance lock");
  std::string record;
  if (!link.empty()) {
    record.assign(link);
    record.push_back('\0');
  }
  const platform::ui::HandOver result =
      platform::ui::send_link_record(name, kHandOverTag, record, kHandOverTimeout);
  if (result == platform::ui::HandOver::no_listener) {
    throw std::runtime_error(std::string(kInstanceStartingText));
  }
  // Without a link the running window was only asked to come forward; one
  // that is not shown yet has nothing to raise.
  if (result == platform::ui::HandOver::refused && !link.empty()) {
    throw std::runtime_error(std::string(kLinkNotAcceptedText));
  }
  return true;
}

bool Gui::queue_copydata_request(std::uint32_t tag, std::string_view data) {
  if (!ready_ || !window_ || tag != kHandOverTag) return false;
  if (data.size() < kMinRecord || data.size() > kMaxRecord) return false;
  if (pending_links_.size() >= kMaxPendingLinks) return false;
  if (data.back() != '\0' || data.find('\0') != data.size() - 1) return false;
  pending_links_.emplace_back(data.substr(0, data.size() - 1));
  window_->post([this] { process_pending_links(); });
  return true;
}

}  // namespace vedevez
