#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

namespace platform::archive {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kWriteBlock = 1 << 20;
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

bool fail_errno(std::string* error, std::string_view op, std::string_view what, int err) {
  return fail(error, std::string(op) + " " + std::string(what) + ": " + std::strerror(err));
}

// "<op> <what>: <libarchive's reason>", the one place its errors become text.
bool fail_archive(std::string* error, std::string_view op, std::string_view what,
                  struct archive* a) {
  const char* reason = archive_error_string(a);
  return fail(error, std::string(op) + " " + std::string(what) + ": " +
                         (reason != nullptr ? reason : "unknown archive error"));
}

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<struct archive, ReadFree>;
using Writer = std::unique_ptr<struct archive, WriteFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::optional<Reader> open_reader(const std::string& zip_path, std::string* error) {
  Reader reader(archive_read_new());
  if (!reader) {
    fail(error, "open " + zip_path + ": out of memory");
    return std::nullopt;
  }
  // The seekable reader takes names and sizes from the central directory.
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), zip_path.c_str(), kChunk) != ARCHIVE_OK) {
    fail_archive(error, "open", zip_path, reader.get());
    return std::nullopt;
  }
  return reader;
}

std::string member_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

// The path segments of a member name, "." segments dropped; nullopt when the
// name could lead outside the destination.
std::optional<std::vector<std::string>> safe_segments(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive letter
  while (!name.empty() && name.back() == '/') name.pop_back();
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    std::size_t slash = name.find('/', start);
    std::string segment =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "..") return std::nullopt;
    if (segment != ".") segments.push_back(segment);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Opens (creating when missing) the folder `segment` inside `parent`,
// never through a symbolic link.
Fd enter_folder(int parent, const std::string& segment) {
  if (::mkdirat(parent, segment.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
  return Fd(::openat(parent, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct ZipWriter::State {
  std::string zip_path;
  std::string partial;
  Fd file;  // before `writer`, which flushes into it when freed
  Writer writer;
  std::uint64_t bytes_not_pushed = 0;
  bool is_finished = false;

  // Starts writing what the archive has so far to disk every few MiB, so
  // the flush of the finished archive waits only for its last pieces.
  void note_written(std::size_t bytes) {
    bytes_not_pushed += bytes;
    if (bytes_not_pushed < kWritebackStep) return;
    bytes_not_pushed = 0;
    // Only a hint: the durable flush comes later, from whoever publishes.
    (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&& other) noexcept = default;

ZipWriter::~ZipWriter() {
  if (state_ == nullptr || state_->is_finished) return;
  state_->writer.reset();
  ::unlink(state_->partial.c_str());
}

std::optional<ZipWriter> ZipWriter::create(const std::string& zip_path, std::string* error) {
  auto state = std::make_unique<State>();
  state->zip_path = zip_path;
  state->partial = zip_path + ".part";
  state->writer.reset(archive_write_new());
  struct archive* a = state->writer.get();
  if (a == nullptr) {
    fail(error, "create " + zip_path + ": out of memory");
    return std::nullopt;
  }
  // Large blocks: members of tens of MiB leave in few writes.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, kWriteBlock) != ARCHIVE_OK) {
    fail_archive(error, "create", zip_path, a);
    return std::nullopt;
  }
  state->file = Fd(::open(state->partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!state->file.is_open()) {
    fail_errno(error, "create", zip_path, errno);
    return std::nullopt;
  }
  if (archive_write_open_fd(a, state->file.get()) != ARCHIVE_OK) {
    fail_archive(error, "create", zip_path, a);
    state->writer.reset();
    ::unlink(state->partial.c_str());
    return std::nullopt;
  }
  return ZipWriter(std::move(state));
}

bool ZipWriter::add_folder(const std::string& name, std::string* error) {
  struct archive* a = state_->writer.get();
  Entry entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFDIR);
  archive_entry_set_perm(entry.get(), 0755);
  archive_entry_set_size(entry.get(), 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
    return fail_archive(error, "write", name, a);
  return true;
}

namespace {

// Writes the header of a file member of `size` bytes dated `mtime`.
bool start_file_member(struct archive* a, const std::string& name,
                       ZipWriter::Compression compression, std::int64_t size, std::int64_t mtime,
                       std::string* error) {
  // The choice holds for the members that follow, so it is made for each.
  const int chosen = compression == ZipWriter::Compression::store
                         ? archive_write_zip_set_compression_store(a)
                         : archive_write_zip_set_compression_deflate(a);
  if (chosen != ARCHIVE_OK) return fail_archive(error, "write", name, a);
  Entry entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), static_cast<time_t>(mtime), 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
    return fail_archive(error, "write", name, a);
  return true;
}

}  // namespace

bool ZipWriter::add_file(const std::string& name, std::string_view data, Compression compression,
                         std::int64_t mtime, std::string* error) {
  struct archive* a = state_->writer.get();
  if (!start_file_member(a, name, compression, static_cast<std::int64_t>(data.size()), mtime,
                         error)) {
    return false;
  }
  while (!data.empty()) {
    const std::size_t piece = std::min(data.size(), static_cast<std::size_t>(kWriteBlock));
    const la_ssize_t n = archive_write_data(a, data.data(), piece);
    if (n <= 0) return fail_archive(error, "write", name, a);
    data.remove_prefix(static_cast<std::size_t>(n));
    state_->note_written(static_cast<std::size_t>(n));
  }
  return true;
}

bool ZipWriter::add_file_from(const std::string& name, const std::string& source_path,
                              std::string* error) {
  struct archive* a = state_->writer.get();
  Fd fd(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return fail_errno(error, "open", source_path, errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return fail_errno(error, "stat", source_path, errno);
  if (!S_ISREG(info.st_mode)) return fail_errno(error, "open", source_path, EISDIR);
  if (!start_file_member(a, name, Compression::deflate, info.st_size, info.st_mtime, error)) {
    return false;
  }
  char buffer[kChunk];
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(error, "read", source_path, errno);
    }
    if (n == 0) break;
    if (archive_write_data(a, buffer, static_cast<std::size_t>(n)) != n)
      return fail_archive(error, "write", name, a);
    copied += static_cast<std::uint64_t>(n);
    state_->note_written(static_cast<std::size_t>(n));
  }
  // The header promised st_size bytes; a file that changed meanwhile would
  // give a member that disagrees with its own header.
  if (copied != static_cast<std::uint64_t>(info.st_size))
    return fail(error, "read " + source_path + ": file changed while packing");
  return true;
}

bool ZipWriter::finish(std::string* error) {
  struct archive* a = state_->writer.get();
  bool ok =
      archive_write_close(a) == ARCHIVE_OK || fail_archive(error, "create", state_->zip_path, a);
  state_->writer.reset();
  if (state_->file.close() != 0 && ok) ok = fail_errno(error, "close", state_->zip_path, errno);
  if (ok && ::rename(state_->partial.c_str(), state_->zip_path.c_str()) != 0)
    ok = fail_errno(error, "rename", state_->zip_path, errno);
  if (!ok) ::unlink(state_->partial.c_str());
  state_->is_finished = true;
  return ok;
}

bool create_zip(const std::string& zip_path, const std::vector<ZipInput>& inputs,
                std::string* error) {
  std::optional<ZipWriter> writer = ZipWriter::create(zip_path, error);
  if (!writer) return false;
  for (const ZipInput& input : inputs) {
    const bool is_folder = !input.name.empty() && input.name.back() == '/';
    if (!(is_folder ? writer->add_folder(input.name, error)
                    : writer->add_file_from(input.name, input.source_path, error))) {
      return false;
    }
  }
  return writer->finish(error);
}

bool create_zip_from_folder(const std::string& source_folder, const std::string& zip_path,
                            std::string* error) {
  namespace fs = std::filesystem;
  std::vector<ZipInput> inputs;
  std::error_code ec;
  const fs::path root(source_folder);
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail(error, "open " + source_folder + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(error, "read " + source_folder + ": " + ec.message());
    fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(error, "stat " + it->path().string() + ": " + ec.message());
    std::string name = it->path().lexically_relative(root).generic_string();
    // An older copy of the archive inside the folder is not packed.
    std::error_code same_ec;
    if (fs::equivalent(it->path(), fs::path(zip_path), same_ec)) continue;
    if (fs::is_directory(status)) {
      inputs.push_back({name + "/", {}});
    } else if (fs::is_regular_file(status)) {
      inputs.push_back({name, it->path().string()});
    }
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const ZipInput& a, const ZipInput& b) { return a.name < b.name; });
  return create_zip(zip_path, inputs, error);
}

std::optional<std::vector<ZipMember>> list_zip(const std::string& zip_path, std::string* error) {
  auto reader = open_reader(zip_path, error);
  if (!reader) return std::nullopt;
  std::vector<ZipMember> members;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      fail_archive(error, "read", zip_path, reader->get());
      return std::nullopt;
    }
    ZipMember member;
    member.name = member_name(entry);
    member.size = archive_entry_size_is_set(entry)
                      ? static_cast<std::uint64_t>(archive_entry_size(entry))
                      : 0;
    member.is_directory = archive_entry_filetype(entry) == AE_IFDIR;
    members.push_back(std::move(member));
  }
  return members;
}

struct ZipMemberReader::State {
  Fd file;
  std::string name;
  ZipMemberPlace place;
  std::uint64_t consumed = 0;  // stored bytes taken from the file
  std::uint64_t given = 0;     // bytes handed out
  std::uint32_t crc = 0;
  z_stream inflater{};
  bool has_inflater = false;
  std::vector<unsigned char> input;
  bool is_at_end = false;

  ~State() {
    if (has_inflater) inflateEnd(&inflater);
  }

  bool mismatch(std::string* error) const {
    return fail(error, "ZIP entry length mismatch: " + name);
  }
  // Reads up to `size` stored bytes into `to`; false on a read error or a
  // file shorter than the place said.
  bool take(unsigned char* to, std::size_t size, std::string* error) {
    while (size > 0) {
      const ssize_t n =
          ::pread(file.get(), to, size, static_cast<off_t>(place.data_offset + consumed));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(error, "read", name, errno);
      if (n == 0) return mismatch(error);
      consumed += static_cast<std::uint64_t>(n);
      to += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // The checks of a member whose data has ended.
  bool finish(std::string* error) {
    is_at_end = true;
    if (given != place.size || consumed != place.stored_size) return mismatch(error);
    if (crc != place.crc32) return fail(error, "read " + name + ": ZIP bad CRC");
    return true;
  }
};

ZipMemberReader::ZipMemberReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipMemberReader::ZipMemberReader(ZipMemberReader&& other) noexcept = default;
ZipMemberReader::~ZipMemberReader() = default;

std::optional<ZipMemberReader> ZipMemberReader::open(const std::string& zip_path,
                                                     const std::string& name,
                                                     const ZipMemberPlace& place,
                                                     std::string* error) {
  auto state = std::make_unique<State>();
  state->name = name;
  state->place = place;
  state->crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  state->file = Fd(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!state->file.is_open()) {
    fail_errno(error, "open", zip_path, errno);
    return std::nullopt;
  }
  struct stat info;
  if (::fstat(state->file.get(), &info) != 0) {
    fail_errno(error, "stat", zip_path, errno);
    return std::nullopt;
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  if (place.data_offset > file_size || file_size - place.data_offset < place.stored_size ||
      (!place.is_deflated && place.stored_size != place.size)) {
    fail(error, "ZIP entry length mismatch: " + name);
    return std::nullopt;
  }
  if (place.is_deflated) {
    // Raw deflate: the ZIP member carries no zlib header.
    if (inflateInit2(&state->inflater, -MAX_WBITS) != Z_OK) {
      fail(error, "read " + name + ": out of memory");
      return std::nullopt;
    }
    state->has_inflater = true;
    state->input.resize(kChunk);
  }
  return ZipMemberReader(std::move(state));
}

std::optional<std::size_t> ZipMemberReader::read(std::span<char> out, std::string* error) {
  State& state = *state_;
  std::size_t filled = 0;
  const auto give = [&state, &out, &filled](std::size_t n) {
    state.crc = static_cast<std::uint32_t>(crc32(
        state.crc, reinterpret_cast<const Bytef*>(out.data() + filled), static_cast<uInt>(n)));
    state.given += n;
    filled += n;
  };
  while (filled < out.size() && !state.is_at_end) {
    if (!state.place.is_deflated) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(out.size() - filled, state.place.stored_size - state.consumed));
      if (!state.take(reinterpret_cast<unsigned char*>(out.data() + filled), n, error)) {
        return std::nullopt;
      }
      give(n);
      if (state.consumed == state.place.stored_size && !state.finish(error)) return std::nullopt;
      continue;
    }
    z_stream& z = state.inflater;
    if (z.avail_in == 0 && state.consumed < state.place.stored_size) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(state.input.size(), state.place.stored_size - state.consumed));
      if (!state.take(state.input.data(), n, error)) return std::nullopt;
      z.next_in = state.input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    const std::size_t room = std::min<std::size_t>(out.size() - filled, 1u << 30);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = room - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced == 0)) {
      fail(error, "read " + state.name + ": damaged deflate data");
      return std::nullopt;
    }
    give(produced);
    if (state.given > state.place.size) {
      state.mismatch(error);
      return std::nullopt;
    }
    if (rc == Z_STREAM_END) {
      // Stored bytes left behind the stream belong to no member.
      if (z.avail_in != 0) {
        state.mismatch(error);
        return std::nullopt;
      }
      if (!state.finish(error)) return std::nullopt;
    } else if (produced == 0 && z.avail_in == 0 && state.consumed == state.place.stored_size) {
      state.mismatch(error);  // the stored data ends inside the stream
      return std::nullopt;
    }
  }
  return filled;
}

namespace {

// Opens (creating when missing) the folders of `segments` but the last
// under `root` (all of them for a folder) and creates the member's file,
// which must be new; never through a link.
bool create_member_file(int root, const std::vector<std::string>& segments, bool is_folder,
                        const std::string& name, Fd& out, std::string* error) {
  const std::size_t folders = is_folder ? segments.size() : segments.size() - 1;
  Fd here(::dup(root));
  for (std::size_t i = 0; i < folders; ++i) {
    Fd next = enter_folder(here.get(), segments[i]);
    if (!next.is_open()) return fail_errno(error, "create", name, errno);
    here = std::move(next);
  }
  if (is_folder) return true;
  out = Fd(::openat(here.get(), segments.back().c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.is_open()) return fail_errno(error, "create", name, errno);
  return true;
}

std::optional<Fd> open_destination(const std::string& destination, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) {
    fail(error, "create_directories " + destination + ": " + ec.message());
    return std::nullopt;
  }
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.is_open()) {
    fail_errno(error, "open", destination, errno);
    return std::nullopt;
  }
  return root;
}

}  // namespace

bool extract_zip_members(const std::string& zip_path, const std::string& destination,
                         const std::vector<ListedZipMember>& members, std::uint64_t quota_bytes,
                         std::string* error) {
  std::optional<Fd> root = open_destination(destination, error);
  if (!root) return false;
  std::uint64_t total = 0;
  std::vector<char> buffer(kChunk);
  for (const ListedZipMember& member : members) {
    auto segments = safe_segments(member.name);
    if (!segments || (!member.is_directory && segments->empty()))
      return fail(error, "ZIP path escape: " + member.name);
    if (!member.is_directory && member.place.size > quota_bytes - std::min(total, quota_bytes))
      return fail(error, "ZIP extraction quota");
    Fd out;
    if (!create_member_file(root->get(), *segments, member.is_directory, member.name, out, error))
      return false;
    if (member.is_directory) continue;
    std::optional<ZipMemberReader> reader =
        ZipMemberReader::open(zip_path, member.name, member.place, error);
    if (!reader) return false;
    for (;;) {
      const std::optional<std::size_t> n = reader->read(buffer, error);
      if (!n) return false;
      if (!write_all(out.get(), buffer.data(), *n))
        return fail_errno(error, "write", member.name, errno);
      if (*n < buffer.size()) break;
    }
    total += member.place.size;
    if (out.close() != 0) return fail_errno(error, "close", member.name, errno);
  }
  return true;
}

bool extract_zip(const std::string& zip_path, const std::string& destination,
                 std::uint64_t quota_bytes, std::string* error, const MemberFilter& keep) {
  auto reader = open_reader(zip_path, error);
  if (!reader) return false;
  std::optional<Fd> root = open_destination(destination, error);
  if (!root) return false;

  std::uint64_t total = 0;
  std::vector<char> buffer(kChunk);
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(reader->get(), &entry);
    if (rc == ARCHIVE_EOF) return true;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail_archive(error, "read", zip_path, reader->get());
    const std::string name = member_name(entry);
    if (keep && !keep(name)) continue;  // the next header skips its data
    auto segments = safe_segments(name);
    if (!segments) return fail(error, "ZIP path escape: " + name);
    const auto type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr)
      return fail(error, "ZIP unsupported entry: " + name);
    const bool is_folder = type == AE_IFDIR;
    if (!is_folder && segments->empty()) return fail(error, "ZIP path escape: " + name);

    Fd out;
    if (!create_member_file(root->get(), *segments, is_folder, name, out, error)) return false;
    if (is_folder) continue;
    const bool has_size = archive_entry_size_is_set(entry);
    const std::uint64_t declared =
        has_size ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    std::uint64_t written = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(reader->get(), buffer.data(), buffer.size());
      if (n < 0) return fail_archive(error, "read", name, reader->get());
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      if ((has_size && written > declared) || total > quota_bytes)
        return fail(error, "ZIP extraction quota");
      if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)))
        return fail_errno(error, "write", name, errno);
    }
    if (has_size && written != declared) return fail(error, "ZIP entry length mismatch: " + name);
    if (out.close() != 0) return fail_errno(error, "close", name, errno);
  }
}

}  // namespace platform::archive
