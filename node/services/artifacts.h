#pragma once
// The program files a node keeps: the index artifacts.dat (one line per
// artifact: the artifact line, a space and the path) and the museum folder
// (one file per artifact, named by its hash). The running program is
// described and registered here for the HELLO line and the start-up.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/artifact.h"

namespace node {

inline constexpr char kArtifactsFileName[] = "artifacts.dat";
inline constexpr char kMuseumFolderName[] = "museum";

using ArtifactEventSink = std::function<void(std::string_view kind, std::string_view text)>;

// What describes the running program.
struct SelfArtifactSource {
  std::filesystem::path node_dir;  // where artifacts.dat and museum/ lie
  std::string program_path;        // the running program file
  std::string platform;            // "linux"
  std::string arch;                // "x64" or "arm64"
  std::string node_id;             // the source of the record
  ArtifactEventSink log_event;
};

// "<hash> <name> <size> <platform> <arch> <timestamp> <source> <path>".
std::string format_artifact_record(const Artifact& artifact);

// The records of `dir`/artifacts.dat in file order; creates the file empty
// when it cannot be read. Lines without a first field are skipped; the path
// is the rest of the line after the seventh field (spaces kept).
std::vector<Artifact> load_artifacts(const std::filesystem::path& dir);

// Appends one line unless a line with the same hash is there; the check
// and the append are one step for every thread of the process. False when
// the file could not be written.
bool append_artifact_record(const std::filesystem::path& dir, const Artifact& artifact);

// True when museum/<hash> opens for reading.
bool museum_has_artifact(const std::filesystem::path& dir, const Artifact& artifact);

// Copies the artifact's file to museum/<hash> (through a temporary name, so
// a copy cut short never stands as the artifact), points local_path at it
// and lists it. MUSEUM_EXISTS, MUSEUM_COPY, MUSEUM_COPY_FAIL,
// MUSEUM_CREATE_FAIL or MUSEUM_VERIFY_FAIL to `log_event`. Throws
// std::filesystem::filesystem_error when the museum folder cannot be made
// or tested.
bool copy_to_museum(const std::filesystem::path& dir, Artifact& artifact,
                    const ArtifactEventSink& log_event);

// The running program's record, copied into the museum: hash
// "<platform>_<arch>_<name>_<size>", timestamp `now`, source the node id.
// nullopt (ARTIFACT "binary_not_found") when the program file cannot be
// read, or when the museum copy failed. Throws as copy_to_museum. While
// the program file (device, inode, size, modification time) and its museum
// copy stay, a repeat for the same node is the record kept from the last
// one with the new timestamp, without reading a file or logging.
std::optional<Artifact> describe_self_artifact(const SelfArtifactSource& source, std::int64_t now);

// The start-up registration: describes the program, copies it into the
// museum and logs SELF_ARTIFACT with the hash (also when the copy failed).
// Throws as copy_to_museum.
void register_self_artifact(const SelfArtifactSource& source, std::int64_t now);

}  // namespace node
