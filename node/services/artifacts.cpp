// artifacts.dat and the museum folder.

#include "node/services/artifacts.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files/files.h"

namespace node {
namespace {

// Serialises the hash check and the append of artifacts.dat, and museum
// copies, for every thread of the process.
std::mutex& artifacts_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::uint64_t read_u64(const std::string& word) {
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

void log(const ArtifactEventSink& sink, std::string_view kind, std::string_view text) {
  if (sink) sink(kind, text);
}

std::string artifact_line(const Artifact& a) {
  return a.hash + " " + a.name + " " + std::to_string(a.size) + " " + a.platform + " " + a.arch +
         " " + std::to_string(a.timestamp) + " " + a.source;
}

std::optional<Artifact> parse_record(const std::string& line) {
  std::istringstream in(line);
  Artifact a;
  std::string size;
  std::string timestamp;
  in >> a.hash >> a.name >> size >> a.platform >> a.arch >> timestamp >> a.source;
  if (a.hash.empty()) return std::nullopt;
  a.size = read_u64(size);
  a.timestamp = static_cast<std::int64_t>(read_u64(timestamp));
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  a.local_path = rest;
  return a;
}

std::vector<Artifact> load_artifacts_locked(const std::filesystem::path& dir) {
  std::vector<Artifact> records;
  const std::string path = (dir / kArtifactsFileName).string();
  std::optional<std::string> text = platform::files::read_file(path);
  if (!text) {
    (void)platform::files::append_file(path, "");
    return records;
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::optional<Artifact> record = parse_record(line)) records.push_back(std::move(*record));
  }
  return records;
}

bool append_locked(const std::filesystem::path& dir, const Artifact& artifact) {
  for (const Artifact& listed : load_artifacts_locked(dir)) {
    if (listed.hash == artifact.hash) return true;
  }
  return platform::files::append_file((dir / kArtifactsFileName).string(),
                                      format_artifact_record(artifact) + "\r\n");
}

// The record of the running program without the museum copy; nullopt when
// the program file cannot be read.
std::optional<Artifact> describe_program(const SelfArtifactSource& source, std::int64_t now) {
  Artifact a;
  a.platform = source.platform;
  a.arch = source.arch;
  a.local_path = source.program_path;
  a.name = std::filesystem::path(source.program_path).filename().string();
  std::ifstream program(source.program_path, std::ios::binary);
  std::optional<std::uint64_t> size = platform::files::file_size(source.program_path);
  if (!program || !size) {
    log(source.log_event, "ARTIFACT", "binary_not_found");
    return std::nullopt;
  }
  a.size = *size;
  a.hash = a.platform + "_" + a.arch + "_" + a.name + "_" + std::to_string(a.size);
  a.timestamp = now;
  a.source = source.node_id;
  return a;
}

// What tells one program file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{
      info.st_dev, info.st_ino, info.st_size,
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// The running program's record as the last full description left it, so
// that each HELLO costs two file checks, not a read of artifacts.dat.
struct DescribedProgram {
  std::filesystem::path node_dir;
  std::string program_path;
  std::string platform;
  std::string arch;
  std::string node_id;
  FileIdentity program;
  Artifact artifact;

  bool describes(const SelfArtifactSource& source, const FileIdentity& identity) const {
    return node_dir == source.node_dir && program_path == source.program_path &&
           platform == source.platform && arch == source.arch && node_id == source.node_id &&
           program == identity;
  }
};
constexpr std::size_t kDescribedProgramsKept = 8;  // node folders of one process

std::mutex& described_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<DescribedProgram>& described_programs() {
  static std::vector<DescribedProgram> programs;
  return programs;
}

}  // namespace

std::string format_artifact_record(const Artifact& artifact) {
  return artifact_line(artifact) + " " + artifact.local_path;
}

std::vector<Artifact> load_artifacts(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(artifacts_mutex());
  return load_artifacts_locked(dir);
}

bool append_artifact_record(const std::filesystem::path& dir, const Artifact& artifact) {
  std::lock_guard<std::mutex> lock(artifacts_mutex());
  return append_locked(dir, artifact);
}

bool museum_has_artifact(const std::filesystem::path& dir, const Artifact& artifact) {
  if (artifact.hash.empty()) return false;
  std::ifstream file(dir / kMuseumFolderName / artifact.hash, std::ios::binary);
  return static_cast<bool>(file);
}

bool copy_to_museum(const std::filesystem::path& dir, Artifact& artifact,
                    const ArtifactEventSink& log_event) {
  const std::filesystem::path museum = dir / kMuseumFolderName;
  std::lock_guard<std::mutex> lock(artifacts_mutex());
  std::error_code ec;
  std::filesystem::create_directories(museum, ec);
  if (ec) throw std::filesystem::filesystem_error("create_directories", museum, ec);
  const std::filesystem::path target = museum / artifact.hash;
  const bool present = std::filesystem::exists(target, ec);
  if (ec) throw std::filesystem::filesystem_error("exists", target, ec);
  if (present) {
    log(log_event, "MUSEUM_EXISTS", artifact.hash);
    artifact.local_path = target.string();
    (void)append_locked(dir, artifact);
    return true;
  }
  if (!std::ifstream(artifact.local_path, std::ios::binary)) {
    log(log_event, "MUSEUM_COPY_FAIL", artifact.local_path);
    return false;
  }
  const std::filesystem::path temp = museum / (artifact.hash + ".part");
  std::filesystem::copy_file(artifact.local_path, temp,
                             std::filesystem::copy_options::overwrite_existing, ec);
  // copy_file gives the copy the program's own 0755; the museum is served by
  // the node, never run by others.
  if (!ec) {
    std::filesystem::permissions(
        temp, std::filesystem::perms::group_all | std::filesystem::perms::others_all,
        std::filesystem::perm_options::remove, ec);
  }
  if (ec) {
    std::filesystem::remove(temp, ec);
    log(log_event, "MUSEUM_CREATE_FAIL", target.string());
    return false;
  }
  std::filesystem::rename(temp, target, ec);
  if (ec || !std::filesystem::exists(target, ec)) {
    std::filesystem::remove(temp, ec);
    log(log_event, "MUSEUM_VERIFY_FAIL", artifact.hash);
    return false;
  }
  artifact.local_path = target.string();
  (void)append_locked(dir, artifact);
  log(log_event, "MUSEUM_COPY", artifact.hash);
  return true;
}

std::optional<Artifact> describe_self_artifact(const SelfArtifactSource& source, std::int64_t now) {
  const std::optional<FileIdentity> identity = file_identity(source.program_path);
  if (identity) {
    std::optional<Artifact> known;
    {
      std::lock_guard<std::mutex> lock(described_mutex());
      for (const DescribedProgram& program : described_programs()) {
        if (program.describes(source, *identity)) known = program.artifact;
      }
    }
    // The museum copy still stands: nothing else to check.
    if (known && file_identity(known->local_path)) {
      known->timestamp = now;
      return known;
    }
  }
  std::optional<Artifact> artifact = describe_program(source, now);
  if (!artifact || !copy_to_museum(source.node_dir, *artifact, source.log_event)) {
    return std::nullopt;
  }
  if (identity) {
    std::lock_guard<std::mutex> lock(described_mutex());
    std::vector<DescribedProgram>& programs = described_programs();
    std::erase_if(programs, [&](const DescribedProgram& program) {
      return program.node_dir == source.node_dir && program.program_path == source.program_path;
    });
    if (programs.size() >= kDescribedProgramsKept) programs.erase(programs.begin());
    programs.push_back(DescribedProgram{source.node_dir, source.program_path, source.platform,
                                        source.arch, source.node_id, *identity, *artifact});
  }
  return artifact;
}

void register_self_artifact(const SelfArtifactSource& source, std::int64_t now) {
  std::optional<Artifact> artifact = describe_program(source, now);
  if (!artifact) return;
  (void)copy_to_museum(source.node_dir, *artifact, source.log_event);
  log(source.log_event, "SELF_ARTIFACT", artifact->hash);
}

}  // namespace node
