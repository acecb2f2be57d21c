#pragma once
// The node id kept in identity.dat of the node directory, and the
// description of the running build's platform.

#include <cstddef>
#include <filesystem>
#include <string>

#include "node/core/activity_log.h"

namespace node {

inline constexpr char kIdentityFileName[] = "identity.dat";

struct NodeIdentity {
  std::string node_id;           // line 1 of identity.dat
  std::string platform;          // "linux"
  std::string arch;              // "x64" or "arm64"
  std::string platform_program;  // "<platform>_<arch>_rerur"
  bool first_switch = true;
  bool second_switch = false;
  bool third_switch = false;
  // False when a new id could not be written to identity.dat: the id holds
  // for this run only and the next start would make another one.
  bool is_saved = true;
};

// Reads line 1 of `dir`/identity.dat, or makes a new id with random_hex(32)
// and writes it alone (no line end; mode 0600), flushed and renamed into
// place, so a stop at any moment leaves no file or the whole id; nothing
// but this user's own file at the name is replaced (a link stays). A failed
// write is reported as
// IDENTITY_ERROR to `sink` (to the debug log of `dir` when empty) and
// comes back as is_saved false; the id is still returned. One thread.
NodeIdentity load_or_create_identity(const std::filesystem::path& dir, const EventSink& sink = {});

// The first blank-separated word of `dir`/identity.dat, empty when the file
// is missing or empty. Never creates the file. Any thread.
std::string read_identity(const std::filesystem::path& dir);

// `n` lowercase hex digits, each from the low 4 bits of one fresh 32-bit
// value of the system random source.
std::string random_hex(std::size_t n);

// Sets the platform words of this build and the three switches (on, off, off).
void platform_descriptor(NodeIdentity& identity);

}  // namespace node
