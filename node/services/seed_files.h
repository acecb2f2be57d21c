#pragma once
// The seed files a node publishes in its node directory: bootstrap.json
// (the network name, the bootstrap nodes it knows with their seed
// addresses and, in bootstrap mode, the program files of its museum) and
// seed.html (a page that embeds the same data, offers bootstrap.dat and
// finds a program file for the visitor's system). Also the answers of the
// seed HTTP server built from them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/activity_log.h"

namespace node {

inline constexpr int kSeedHttpPort = 40227;
inline constexpr char kSeedHtmlFileName[] = "seed.html";
inline constexpr char kBootstrapJsonFileName[] = "bootstrap.json";
inline constexpr char kSeedNetworkName[] = "7v7";
inline constexpr char kSeedDataVersion[] = "1";
inline constexpr char kSeedArtifactVersion[] = "0.1";

struct SeedBootstrapEntry {
  std::string node_id;
  std::string ip;
  int port = 0;
  int http_port = kSeedHttpPort;
  std::string seed_url;            // empty: derived
  std::string bootstrap_json_url;  // empty: derived
};

struct SeedArtifactEntry {
  std::string os;
  std::string arch;
  std::string name;
  std::string version;
  std::string hash;
  std::string url;
  std::int64_t size = 0;
};

bool is_usable_seed_entry(const SeedBootstrapEntry& entry);
// Replaces the entry of the same node id in its place, else appends.
void upsert_seed_entry(std::vector<SeedBootstrapEntry>& entries, const SeedBootstrapEntry& entry);
std::string effective_seed_url(const SeedBootstrapEntry& entry);
std::string effective_bootstrap_json_url(const SeedBootstrapEntry& entry);

// bootstrap.dat read in its wider grammar: "id host:port [http]" or
// "id ip port [http]"; '#' lines and broken lines are skipped.
std::vector<SeedBootstrapEntry> load_seed_bootstrap_entries(const std::filesystem::path& path);
// The artifacts.dat lines as offered program files.
std::vector<SeedArtifactEntry> load_seed_artifacts(const std::filesystem::path& path);

std::string json_escape(std::string_view text);
std::string script_safe_json(std::string_view text);
std::string build_bootstrap_json(const std::vector<SeedBootstrapEntry>& entries,
                                 const std::vector<SeedArtifactEntry>& artifacts);
std::string build_seed_html_text(const std::vector<SeedBootstrapEntry>& entries,
                                 const std::vector<SeedArtifactEntry>& artifacts);

// Writes `content` to `path` through "<path>.tmp", replacing the file only
// when the content differs. SEED_FILE "<name> unchanged" / "<name> updated"
// or SEED_ERROR "<name> write_failed" / "<name> update_failed".
bool write_seed_file_if_changed(const std::filesystem::path& path, std::string_view content,
                                const EventSink& log_event);

// The bootstrap.dat lines ("id ip:port" LF) of the usable entries.
std::string bootstrap_dat_text(const std::vector<SeedBootstrapEntry>& entries);

std::string http_response(int code, std::string_view reason, std::string_view type,
                          std::string_view body);
std::string http_file_response(std::string_view name, std::string_view body);
// The museum file a request target names ("/museum/<name>"), or empty.
std::string museum_artifact_name(std::string_view target);
// The program file name artifacts.dat gives the hash, else the hash.
std::string artifact_download_name(const std::filesystem::path& artifacts_dat,
                                   std::string_view name);
std::string trim_whitespace(std::string_view text);

}  // namespace node
