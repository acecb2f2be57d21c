// Seed files, their readers and the seed server's answers.

#include "node/services/seed_files.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "node/services/artifact_exchange.h"
#include "node/services/seed_page.h"
#include "platform/files/files.h"

namespace node {
namespace fs = std::filesystem;

namespace {

// As the C library's atoi: optional sign, leading digits, else 0.
int read_int(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 2147483647LL) return 0;
  }
  return static_cast<int>(negative ? -value : value);
}

bool split_host_port(std::string_view text, std::string& host, int& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  if (host.empty() || port_text.empty()) return false;
  port = read_int(port_text);
  return port > 0;
}

std::string http_base(const SeedBootstrapEntry& e) {
  return "http://" + e.ip + ":" + std::to_string(e.http_port > 0 ? e.http_port : kSeedHttpPort);
}

std::string read_whole(const fs::path& path) {
  return platform::files::read_file(path.string()).value_or("");
}

void string_member(std::ostringstream& out, int indent, std::string_view key,
                   std::string_view value, bool last) {
  out << std::string(static_cast<std::size_t>(indent), ' ') << '"' << key << "\": \""
      << json_escape(value) << '"' << (last ? "" : ",") << '\n';
}

void number_member(std::ostringstream& out, int indent, std::string_view key, std::int64_t value,
                   bool last) {
  out << std::string(static_cast<std::size_t>(indent), ' ') << '"' << key << "\": " << value
      << (last ? "" : ",") << '\n';
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  const char* ws = " \t\r\n";
  const std::size_t first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

bool is_usable_seed_entry(const SeedBootstrapEntry& e) {
  return !e.node_id.empty() && !e.ip.empty() && e.port > 0;
}

void upsert_seed_entry(std::vector<SeedBootstrapEntry>& entries, const SeedBootstrapEntry& entry) {
  for (SeedBootstrapEntry& e : entries) {
    if (e.node_id == entry.node_id) {
      e = entry;
      return;
    }
  }
  entries.push_back(entry);
}

std::string effective_seed_url(const SeedBootstrapEntry& e) {
  return e.seed_url.empty() ? http_base(e) + "/seed.html" : e.seed_url;
}

std::string effective_bootstrap_json_url(const SeedBootstrapEntry& e) {
  return e.bootstrap_json_url.empty() ? http_base(e) + "/bootstrap.json" : e.bootstrap_json_url;
}

std::vector<SeedBootstrapEntry> load_seed_bootstrap_entries(const fs::path& path) {
  std::vector<SeedBootstrapEntry> entries;
  std::ifstream in(path);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = trim_whitespace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::istringstream words(line);
    std::string id, w1, w2, w3;
    words >> id >> w1 >> w2 >> w3;
    if (id.empty() || w1.empty()) continue;
    SeedBootstrapEntry e;
    e.node_id = id;
    int http = 0;
    if (w2.empty() || w1.find(':') != std::string::npos) {
      if (!split_host_port(w1, e.ip, e.port)) continue;
      if (!w2.empty()) http = read_int(w2);
    } else {
      e.ip = w1;
      e.port = read_int(w2);
      if (!w3.empty()) http = read_int(w3);
    }
    if (e.ip.empty() || e.port <= 0) continue;
    e.http_port = http < 1 ? kSeedHttpPort : http;
    upsert_seed_entry(entries, e);
  }
  return entries;
}

std::vector<SeedArtifactEntry> load_seed_artifacts(const fs::path& path) {
  std::vector<SeedArtifactEntry> artifacts;
  std::ifstream in(path);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = trim_whitespace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::istringstream words(line);
    std::string hash, name, platform, arch, timestamp, source, rest;
    std::int64_t size = 0;
    words >> hash >> name >> size >> platform >> arch >> timestamp >> source;
    std::getline(words, rest);
    if (hash.empty() || name.empty() || platform.empty() || arch.empty()) continue;
    const std::string local = trim_whitespace(rest);
    SeedArtifactEntry a;
    a.os = platform;
    a.arch = arch;
    a.name = name;
    a.version = kSeedArtifactVersion;
    a.hash = hash;
    a.size = size;
    a.url = local.starts_with("http://") || local.starts_with("https://") ? local
                                                                          : "/museum/" + hash;
    artifacts.push_back(std::move(a));
  }
  return artifacts;
}

std::string json_escape(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string script_safe_json(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else {
      out += c;
    }
  }
  return out;
}

std::string build_bootstrap_json(const std::vector<SeedBootstrapEntry>& entries,
                                 const std::vector<SeedArtifactEntry>& artifacts) {
  std::ostringstream out;
  out << "{\n";
  string_member(out, 2, "network", kSeedNetworkName, false);
  string_member(out, 2, "version", kSeedDataVersion, false);
  out << "  \"bootstrap_rerur\": [\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SeedBootstrapEntry& e = entries[i];
    out << "    {\n";
    string_member(out, 6, "node_id", e.node_id, false);
    string_member(out, 6, "ip", e.ip, false);
    number_member(out, 6, "port", e.port, false);
    number_member(out, 6, "http_port", e.http_port > 0 ? e.http_port : kSeedHttpPort, false);
    string_member(out, 6, "endpoint", e.ip + ":" + std::to_string(e.port), false);
    string_member(out, 6, "seed_url", effective_seed_url(e), false);
    string_member(out, 6, "bootstrap_json_url", effective_bootstrap_json_url(e), true);
    out << "    }" << (i + 1 < entries.size() ? "," : "") << '\n';
  }
  out << "  ],\n";
  out << "  \"artifacts\": [\n";
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const SeedArtifactEntry& a = artifacts[i];
    out << "    {\n";
    string_member(out, 6, "os", a.os, false);
    string_member(out, 6, "arch", a.arch, false);
    string_member(out, 6, "name", a.name, false);
    string_member(out, 6, "version", a.version, false);
    string_member(out, 6, "hash", a.hash, false);
    string_member(out, 6, "url", a.url, false);
    number_member(out, 6, "size", a.size, true);
    out << "    }" << (i + 1 < artifacts.size() ? "," : "") << '\n';
  }
  out << "  ]\n";
  out << "}\n";
  return out.str();
}

std::string build_seed_html_text(const std::vector<SeedBootstrapEntry>& entries,
                                 const std::vector<SeedArtifactEntry>& artifacts) {
  return std::string(kSeedPageHead) + script_safe_json(build_bootstrap_json(entries, artifacts)) +
         std::string(kSeedPageTail);
}

bool write_seed_file_if_changed(const fs::path& path, std::string_view content,
                                const EventSink& log_event) {
  const std::string name = path.filename().string();
  auto log = [&](std::string_view kind, std::string_view what) {
    if (log_event) log_event(kind, name + " " + std::string(what));
  };
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      log("SEED_ERROR", "write_failed");
      return false;
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      log("SEED_ERROR", "write_failed");
      return false;
    }
  }
  std::error_code ec;
  if (fs::exists(path, ec) && read_whole(path) == content) {
    fs::remove(temp, ec);
    log("SEED_FILE", "unchanged");
    return true;
  }
  std::string error;
  if (!platform::files::sync_file(temp.string(), &error) ||
      !platform::files::move_replace(temp.string(), path.string(), &error)) {
    fs::remove(temp, ec);
    log("SEED_ERROR", "update_failed");
    return false;
  }
  log("SEED_FILE", "updated");
  return true;
}

std::string bootstrap_dat_text(const std::vector<SeedBootstrapEntry>& entries) {
  std::string text;
  for (const SeedBootstrapEntry& e : entries) {
    if (is_usable_seed_entry(e)) text += e.node_id + " " + e.ip + ":" + std::to_string(e.port) + "\n";
  }
  return text;
}

std::string http_response(int code, std::string_view reason, std::string_view type,
                          std::string_view body) {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + std::string(body);
}

std::string http_file_response(std::string_view name, std::string_view body) {
  // The header holds only a checked name.
  if (!is_safe_artifact_name(name)) name = "download";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Disposition: attachment; filename=\"" +
         std::string(name) +
         "\"\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + std::string(body);
}

std::string museum_artifact_name(std::string_view target) {
  constexpr std::string_view prefix = "/museum/";
  if (target.size() < prefix.size() || !target.starts_with(prefix)) return "";
  std::string_view name = target.substr(prefix.size());
  name = name.substr(0, name.find_first_of("?#"));
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return "";
  return std::string(name);
}

std::string artifact_download_name(const fs::path& artifacts_dat, std::string_view name) {
  std::ifstream in(artifacts_dat);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == name && is_safe_artifact_name(second)) return second;
  }
  return std::string(name);
}

}  // namespace node
