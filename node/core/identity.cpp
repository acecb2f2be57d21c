#include "node/core/identity.h"

#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/proc/proc.h"

namespace node {
namespace {

#if defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__x86_64__)
constexpr char kArch[] = "x64";
#else
constexpr char kArch[] = "x86";
#endif
constexpr char kPlatform[] = "linux";

std::string identity_path(const std::filesystem::path& dir) {
  return (dir / kIdentityFileName).string();
}

}  // namespace

void platform_descriptor(NodeIdentity& identity) {
  identity.platform = kPlatform;
  identity.arch = kArch;
  identity.platform_program = identity.platform + "_" + identity.arch + "_rerur";
  identity.first_switch = true;
  identity.second_switch = false;
  identity.third_switch = false;
}

std::string random_hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(kDigits[platform::crypto::random_u32() & 0x0F]);
  return out;
}

NodeIdentity load_or_create_identity(const std::filesystem::path& dir, const EventSink& sink) {
  NodeIdentity identity;
  const std::string path = identity_path(dir);
  if (const auto text = platform::files::read_file(path)) {
    const std::string_view content = *text;
    const std::string_view first_line = content.substr(0, content.find('\n'));
    if (!first_line.empty()) {
      identity.node_id = std::string(first_line);
      platform_descriptor(identity);
      return identity;
    }
  }
  identity.node_id = random_hex(32);
  platform_descriptor(identity);
  std::string error;
  // Flushed and renamed into place: the record a first start writes next
  // relies on it. The temporary name is this process's own, since the node
  // window and the console node may both make a first start.
  // What the rename would replace must be nothing or this user's own file:
  // a link (to a folder that is not there, say) stays, and the id unsaved.
  const std::string temp = path + "." + std::to_string(platform::proc::current_pid()) + ".new";
  if (!platform::files::is_own_file_or_missing(path, &error) ||
      !platform::files::durable_replace_via(path, temp, identity.node_id, &error, 0600)) {
    identity.is_saved = false;
    const std::string text = "file=" + std::string(kIdentityFileName) + " error=" + error;
    if (sink) {
      sink("IDENTITY_ERROR", text);
    } else {
      ActivityLog(dir, identity.node_id).write_event("IDENTITY_ERROR", text);
    }
  }
  return identity;
}

std::string read_identity(const std::filesystem::path& dir) {
  const auto text = platform::files::read_file(identity_path(dir));
  if (!text) return {};
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::string_view content = *text;
  const std::size_t start = content.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  const std::size_t end = content.find_first_of(kBlanks, start);
  return std::string(content.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace node
