// The backup ZIP check. All fields are little-endian; every read of a field
// first checks that it lies inside the file ("truncated ZIP").

#include "vedevez/backup/backup_zip_reader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "vedevez/backup/backup_format.h"
#include "vedevez/core/sealed_file.h"

namespace vedevez {
namespace {

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kEndSearchReach = 65557;  // the end record and the largest comment
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kDescriptorSignature = 0x08074B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint16_t kUnicodePathField = 0x7075;
constexpr std::uint16_t kHasDescriptor = 8;  // CRC and sizes follow the data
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
  std::uint64_t u64(std::uint64_t pos) {
    return u32(pos) | static_cast<std::uint64_t>(u32(pos + 4)) << 32;
  }
  std::string bytes(std::uint64_t pos, std::uint64_t length) {
    if (pos > size_ || size_ - pos < length) refuse("truncated ZIP");
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
      const std::string& page = page_at(pos);
      const std::uint64_t from = pos % kPage;
      const std::uint64_t piece = std::min<std::uint64_t>(length - out.size(), page.size() - from);
      out.append(page, from, piece);
      pos += piece;
    }
    return out;
  }
  std::uint64_t size() const { return size_; }

 private:
  static constexpr std::uint64_t kPage = 4096;

  unsigned char byte(std::uint64_t pos) {
    return static_cast<unsigned char>(page_at(pos)[pos % kPage]);
  }
  // The page that holds `pos`; the last one asked for is at hand.
  const std::string& page_at(std::uint64_t pos) {
    const std::uint64_t page = pos / kPage;
    if (last_ != nullptr && last_page_ == page) return *last_;
    auto found = pages_.find(page);
    if (found == pages_.end()) found = pages_.emplace(page, read_page(page)).first;
    last_page_ = page;
    last_ = &found->second;
    return *last_;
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
  std::unordered_map<std::uint64_t, std::string> pages_;  // nodes stay where they are
  std::uint64_t last_page_ = 0;
  const std::string* last_ = nullptr;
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

// Another end record in the comment, or a ZIP64 locator in front of the
// end record, would give other readers another directory.
bool has_other_directory(ZipBytes& zip, std::uint64_t end) {
  if (end >= 20 && zip.u32(end - 20) == kZip64LocatorSignature) return true;
  for (std::uint64_t pos = end + 1; pos + 4 <= zip.size(); ++pos) {
    if (zip.u32(pos) == kEndSignature) return true;
  }
  return false;
}

// True when the extra field of `length` bytes at `pos` is well formed and a
// Unicode path field in it names exactly `name`, so no reader takes the
// member for another.
bool is_plain_extra(ZipBytes& zip, std::uint64_t pos, std::uint64_t length,
                    const std::string& name) {
  const std::uint64_t end = pos + length;
  while (end - pos >= 4) {
    const std::uint16_t id = zip.u16(pos);
    const std::uint16_t size = zip.u16(pos + 2);
    pos += 4;
    if (size > end - pos) return false;
    // Its data: a version byte, the CRC of the header name, the name.
    if (id == kUnicodePathField && (size < 5 || zip.bytes(pos + 5, size - 5) != name)) return false;
    pos += size;
  }
  return true;
}

struct CentralValues {
  std::uint32_t crc;
  std::uint64_t compressed;
  std::uint64_t uncompressed;
};

// The length of the data descriptor at `pos` (before `limit`) that repeats
// `central`: with or without its signature, with 32- or 64-bit sizes; 0
// when there is none.
std::uint64_t descriptor_length(ZipBytes& zip, std::uint64_t pos, std::uint64_t limit,
                                const CentralValues& central) {
  for (const std::uint64_t head : {std::uint64_t{4}, std::uint64_t{0}}) {
    if (head != 0 && (pos + 4 > limit || zip.u32(pos) != kDescriptorSignature)) continue;
    const std::uint64_t at = pos + head;
    if (at + 12 > limit || zip.u32(at) != central.crc) continue;
    if (zip.u32(at + 4) == central.compressed && zip.u32(at + 8) == central.uncompressed) {
      return head + 12;
    }
    if (at + 20 <= limit && zip.u64(at + 4) == central.compressed &&
        zip.u64(at + 12) == central.uncompressed) {
      return head + 20;
    }
  }
  return 0;
}

// The bytes from a local header to the end of its data (and descriptor).
struct LocalSpan {
  std::uint64_t start;
  std::uint64_t end;
};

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
      total > kMaxRecords || directory_offset + directory_size != end ||
      has_other_directory(zip, end)) {
    refuse("unsupported ZIP directory");
  }

  std::unordered_set<std::string> paths;
  std::unordered_set<std::string> files;  // file entries' paths, exactly as written
  std::vector<LocalSpan> spans;
  spans.reserve(total);
  std::vector<CheckedZipMember> members;
  std::uint64_t declared_total = 0;
  std::uint64_t at = directory_offset;
  for (std::uint32_t record = 0; record < total; ++record) {
    if (at + kCentralRecordSize > end || zip.u32(at) != kCentralSignature) {
      refuse("invalid ZIP entry");
    }
    const std::uint16_t flags = zip.u16(at + 8);
    const std::uint16_t method = zip.u16(at + 10);
    const std::uint32_t crc = zip.u32(at + 16);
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
    if (!is_plain_extra(zip, at + kCentralRecordSize + name_length, extra_length, stored_name)) {
      refuse("unsupported ZIP entry or link");
    }
    const ZipPath name = normalize_zip_name(stored_name);

    if (name.path.empty() && stored_name != "./") refuse("empty ZIP path");
    if (!name.path.empty()) {  // the root entry "./" carries no path
      check_path(name.path);
      const std::string lowered = zip_path_key(name.path);
      if (!paths.insert(lowered).second) refuse("duplicate ZIP path");
      if (is_log_mode && !is_expected_log(lowered, name.is_directory, log_prefix)) {
        refuse("ZIP contains unexpected log files");
      }
      if (!name.is_directory) files.insert(name.path);
    }

    declared_total += uncompressed;
    // A member larger than its kind allows is refused before anything
    // reads it.
    const bool is_oversized =
        !is_log_mode && !name.is_directory &&
        ((name.path == kManifestFile && uncompressed > kLargestManifest) ||
         (name.path == kHolderPayloadFile && uncompressed > sealed_size(kLargestBackupZip)));
    if (declared_total > quota || (name.is_directory && uncompressed != 0) || is_oversized) {
      refuse("ZIP extraction quota exceeded");
    }

    // The local header must say what the central record says: the same
    // name, flags, method, CRC and sizes (CRC and sizes may be 0 when a
    // data descriptor repeats them after the data).
    if (local + kLocalHeaderSize > directory_offset || zip.u32(local) != kLocalSignature ||
        zip.u16(local + 6) != flags || zip.u16(local + 8) != method ||
        zip.u16(local + 26) != name_length ||
        zip.bytes(local + kLocalHeaderSize, name_length) != stored_name) {
      refuse("ZIP local entry mismatch");
    }
    const std::uint16_t local_extra = zip.u16(local + 28);
    const std::uint64_t data = local + kLocalHeaderSize + name_length + local_extra;
    const bool has_descriptor = (flags & kHasDescriptor) != 0;
    const auto agrees = [has_descriptor](std::uint64_t local_value, std::uint64_t central_value) {
      return local_value == central_value || (has_descriptor && local_value == 0);
    };
    const CentralValues central{crc, compressed, uncompressed};
    std::uint64_t data_end = data + compressed;
    if (data_end > directory_offset || (method == 0 && compressed != uncompressed) ||
        !agrees(zip.u32(local + 14), crc) || !agrees(zip.u32(local + 18), compressed) ||
        !agrees(zip.u32(local + 22), uncompressed) ||
        !is_plain_extra(zip, local + kLocalHeaderSize + name_length, local_extra, stored_name)) {
      refuse("ZIP local entry mismatch");
    }
    if (has_descriptor) {
      const std::uint64_t length = descriptor_length(zip, data_end, directory_offset, central);
      if (length == 0) refuse("ZIP local entry mismatch");
      data_end += length;
    }
    spans.push_back({local, data_end});
    members.push_back({stored_name, uncompressed, data, compressed, crc, method == 8});
    at += record_size;
  }
  // No two members share bytes: each is read from its own place only.
  std::sort(spans.begin(), spans.end(),
            [](const LocalSpan& a, const LocalSpan& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) refuse("ZIP local entry mismatch");
  }

  if (is_log_mode) {
    if (at != end || paths.empty()) refuse("Empty or invalid log ZIP");
    return members;
  }
  // The members each format requires, as files under exactly their names:
  // the restore reads them by those names.
  const bool is_full = files.contains(kFullBackupMember);
  const bool is_holder = files.contains(kHolderMember);
  if (at != end || !files.contains(std::string(kManifestFile)) || is_full == is_holder ||
      (is_holder && paths.size() != 2)) {
    refuse("incomplete or ambiguous backup ZIP");
  }
  return members;
}

}  // namespace vedevez
