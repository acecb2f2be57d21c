// The backup ZIP check. All fields are little-endian; every read of a field
// first checks that it lies inside the file ("truncated ZIP").

#include "vedevez/backup/backup_zip_reader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace vedevez {
namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kEndSearchReach = 65557;  // the end record and the largest comment
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kMaxRecords = 10000;
constexpr char kFullBackupMember[] = "recovery/vedevez_recovery.sqlite.crypt";
constexpr char kHolderMember[] = "archive.crypt";

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

// The archive's bytes, read from the file in pages when a field needs them:
// the check looks only at the end record, the central directory and the
// local headers, a few KiB of an archive of many MiB.
class ZipBytes {
 public:
  ZipBytes(const std::string& path, std::uint64_t size)
      : path_(path), file_(path, std::ios::binary), size_(size) {
    if (!file_) throw std::runtime_error("cannot read " + path);
  }

  std::uint16_t u16(std::uint64_t pos) {
    if (pos >= size_ || size_ - pos < 2) refuse("truncated ZIP");
    return static_cast<std::uint16_t>(byte(pos) | byte(pos + 1) << 8);
  }
  std::uint32_t u32(std::uint64_t pos) {
    const std::uint32_t low = u16(pos);
    return low | static_cast<std::uint32_t>(u16(pos + 2)) << 16;
  }
  std::string bytes(std::uint64_t pos, std::uint64_t length) {
    if (pos > size_ || size_ - pos < length) refuse("truncated ZIP");
    std::string out;
    out.reserve(length);
    for (std::uint64_t i = 0; i < length; ++i) out += static_cast<char>(byte(pos + i));
    return out;
  }
  std::uint64_t size() const { return size_; }

 private:
  static constexpr std::uint64_t kPage = 4096;

  unsigned char byte(std::uint64_t pos) {
    const std::uint64_t page = pos / kPage;
    auto found = pages_.find(page);
    if (found == pages_.end()) found = pages_.emplace(page, read_page(page)).first;
    return static_cast<unsigned char>(found->second[pos % kPage]);
  }
  std::string read_page(std::uint64_t page) {
    const std::uint64_t start = page * kPage;
    std::string data(std::min(kPage, size_ - start), '\0');
    file_.seekg(static_cast<std::streamoff>(start));
    file_.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (file_.gcount() != static_cast<std::streamsize>(data.size())) {
      throw std::runtime_error("cannot read " + path_);
    }
    return data;
  }

  std::string path_;
  std::ifstream file_;
  std::uint64_t size_;
  std::unordered_map<std::uint64_t, std::string> pages_;
};

void check_path(std::string_view path) {
  if (path.front() == '/' || path.find_first_of(std::string_view("\\:\0", 3)) != path.npos) {
    refuse("unsafe ZIP path");
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == path.npos ? path.npos : slash - start);
    if (component.empty() || component == "." || component == "..") {
      refuse("unsafe ZIP component");
    }
    if (component.back() == '.' || component.back() == ' ') refuse("unsafe ZIP component");
    for (char c : component) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || std::string_view("*<>?|").find(c) != std::string_view::npos) {
        refuse("unsafe ZIP component");
      }
    }
    if (is_reserved_zip_component(component)) refuse("reserved ZIP path");
    if (slash == path.npos) return;
    start = slash + 1;
  }
}

bool is_expected_log(std::string_view lowered, bool is_directory, std::string_view prefix) {
  if (is_directory || lowered.find('/') != lowered.npos) return false;
  return lowered.size() >= 4 && lowered.size() > prefix.size() && lowered.starts_with(prefix) &&
         lowered[prefix.size()] == '.' && lowered.ends_with(".log");
}

// Finds the end record nearest the end of the file whose comment reaches
// exactly to the end.
std::uint64_t find_end_record(ZipBytes& zip) {
  const std::uint64_t size = zip.size();
  for (std::uint64_t pos = size - kEndRecordSize;; --pos) {
    if (size - pos > kEndSearchReach) break;
    if (zip.u32(pos) == kEndSignature && pos + kEndRecordSize + zip.u16(pos + 20) == size) {
      return pos;
    }
    if (pos == 0) break;
  }
  refuse("ZIP directory missing");
}

}  // namespace

std::string zip_path_key(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool is_reserved_zip_component(std::string_view component) {
  std::string stem = zip_path_key(component.substr(0, component.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

ZipPath normalize_zip_name(std::string_view stored_name) {
  ZipPath result{std::string(stored_name)};
  std::string& path = result.path;
  std::size_t skip = 0;
  while (path.size() - skip >= 2 && path[skip] == '.' && path[skip + 1] == '/') skip += 2;
  path.erase(0, skip);
  if (!path.empty() && path.back() == '/') {
    result.is_directory = true;
    path.pop_back();
  }
  return result;
}

std::vector<CheckedZipMember> read_backup_zip(const std::string& zip_path,
                                              std::string_view log_prefix) {
  const std::uintmax_t size = std::filesystem::file_size(zip_path);
  if (size > kLargestBackupZip) refuse("backup ZIP exceeds 64 MiB");
  ZipBytes zip(zip_path, size);
  if (size < kEndRecordSize) refuse("invalid ZIP");
  const bool is_log_mode = !log_prefix.empty();
  const std::uint64_t quota = is_log_mode ? kLogExtractionQuota : kBackupExtractionQuota;

  const std::uint64_t end = find_end_record(zip);
  const std::uint32_t total = zip.u16(end + 10);
  const std::uint64_t directory_size = zip.u32(end + 12);
  const std::uint64_t directory_offset = zip.u32(end + 16);
  if (zip.u16(end + 4) != 0 || zip.u16(end + 6) != 0 || zip.u16(end + 8) != total || total < 1 ||
      total > kMaxRecords || directory_offset + directory_size != end) {
    refuse("unsupported ZIP directory");
  }

  std::unordered_set<std::string> paths;
  std::vector<CheckedZipMember> members;
  std::uint64_t declared_total = 0;
  std::uint64_t at = directory_offset;
  for (std::uint32_t record = 0; record < total; ++record) {
    if (at + kCentralRecordSize > end || zip.u32(at) != kCentralSignature) {
      refuse("invalid ZIP entry");
    }
    const std::uint16_t flags = zip.u16(at + 8);
    const std::uint16_t method = zip.u16(at + 10);
    const std::uint64_t compressed = zip.u32(at + 20);
    const std::uint64_t uncompressed = zip.u32(at + 24);
    const std::uint16_t name_length = zip.u16(at + 28);
    const std::uint16_t extra_length = zip.u16(at + 30);
    const std::uint16_t comment_length = zip.u16(at + 32);
    const std::uint16_t disk = zip.u16(at + 34);
    const std::uint32_t file_type = zip.u32(at + 38) >> 28;
    const std::uint64_t local = zip.u32(at + 42);
    const std::uint64_t record_size =
        kCentralRecordSize + name_length + extra_length + comment_length;
    if (name_length == 0 || at + record_size > end || disk != 0 || (flags & 1) != 0 ||
        (method != 0 && method != 8) || (file_type != 0 && file_type != 4 && file_type != 8)) {
      refuse("unsupported ZIP entry or link");
    }
    const std::string stored_name = zip.bytes(at + kCentralRecordSize, name_length);
    const ZipPath name = normalize_zip_name(stored_name);

    if (name.path.empty() && stored_name != "./") refuse("empty ZIP path");
    if (!name.path.empty()) {  // the root entry "./" carries no path
      check_path(name.path);
      const std::string lowered = zip_path_key(name.path);
      if (!paths.insert(lowered).second) refuse("duplicate ZIP path");
      if (is_log_mode && !is_expected_log(lowered, name.is_directory, log_prefix)) {
        refuse("ZIP contains unexpected log files");
      }
    }

    declared_total += uncompressed;
    if (declared_total > quota || (name.is_directory && uncompressed != 0)) {
      refuse("ZIP extraction quota exceeded");
    }

    if (local + kLocalHeaderSize > directory_offset || zip.u32(local) != kLocalSignature ||
        zip.u16(local + 6) != flags || zip.u16(local + 8) != method ||
        zip.u16(local + 26) != name_length ||
        local + kLocalHeaderSize + name_length + zip.u16(local + 28) + compressed >
            directory_offset ||
        zip.bytes(local + kLocalHeaderSize, name_length) != stored_name) {
      refuse("ZIP local entry mismatch");
    }
    members.push_back({stored_name, uncompressed});
    at += record_size;
  }

  if (is_log_mode) {
    if (at != end || paths.empty()) refuse("Empty or invalid log ZIP");
    return members;
  }
  const bool is_full = paths.contains(kFullBackupMember);
  const bool is_holder = paths.contains(kHolderMember);
  if (at != end || !paths.contains("manifest.json") || is_full == is_holder ||
      (is_holder && paths.size() != 2)) {
    refuse("incomplete or ambiguous backup ZIP");
  }
  return members;
}

}  // namespace vedevez
