#include "vedevez/window/gui_text.h"

#include <fstream>
#include <limits>

#include "platform/files/files.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/transport.h"
#include "vedevez/core/whole_file.h"

namespace vedevez {

namespace {

// " (сигнал 9)" when a signal ended the node.
std::string russian_signal(const TransportError& error) {
  const std::optional<int> signal = error.signal();
  return signal ? " (сигнал " + std::to_string(*signal) + ")" : std::string();
}

std::string russian_text(const TransportError& error) {
  switch (error.failure()) {
    case TransportFailure::not_found:
      return "rerur не найден";
    case TransportFailure::cannot_start:
      return "не удаётся запустить rerur";
    case TransportFailure::cannot_unlock:
      return "не удаётся передать rerur локальный пароль";
    case TransportFailure::stopped_during_startup:
      return "rerur остановился при запуске (возможно, неверный локальный пароль)";
    case TransportFailure::no_identity_in_time:
      return "rerur не создал " + error.missing_file() + " за 15 секунд";
    case TransportFailure::rejected:
      return "rerur отклонил локальный пароль";
    case TransportFailure::given_up:
      return "запуск rerur прерван";
    case TransportFailure::stopped_from_outside:
      return "rerur остановлен извне при запуске" + russian_signal(error);
    case TransportFailure::stopped_from_outside_in_first_start:
      return "rerur остановлен извне" + russian_signal(error) +
             " до конца первого запуска этого узла; локальный пароль ни при чём, следующий "
             "запуск завершит его";
    case TransportFailure::ended_during_startup:
      return "rerur завершился при запуске (код выхода " +
             std::to_string(error.exit_code().value_or(-1)) + ")";
  }
  return error.what();
}

// A refused database file in Russian: the path and what it is.
std::string russian_text(const DatabaseRefused& error) {
  namespace files = platform::files;
  const std::string& refusal = error.refusal();
  const struct {
    std::string_view ending;
    std::string_view russian;
  } endings[] = {
      {files::kIsSymbolicLink, " — символическая ссылка"},
      {files::kIsNotRegularFile, " — не обычный файл"},
      {files::kBelongsToAnotherUser, " принадлежит другому пользователю"},
  };
  for (const auto& ending : endings) {
    if (refusal.ends_with(ending.ending)) {
      return "не удаётся открыть базу данных: " +
             refusal.substr(0, refusal.size() - ending.ending.size()) + std::string(ending.russian);
    }
  }
  return "не удаётся открыть базу данных: " + refusal;
}

}  // namespace

std::string transport_error_text(const std::exception& error, bool english) {
  if (const auto* refused = dynamic_cast<const DatabaseRefused*>(&error)) {
    return english ? refused->what() : russian_text(*refused);
  }
  if (const auto* held = dynamic_cast<const NodeDirectoryHeld*>(&error)) {
    if (english) return held->what();
    const base::NodeDirectoryHolder& holder = held->holder();
    std::string who;
    if (holder.pid > 0 && !holder.program.empty()) {
      who = " (" + holder.program + ", процесс " + std::to_string(holder.pid) + ")";
    }
    if (!holder.is_lock_shared) {
      return "rerur не смог запуститься: в этой папке уже работает другой узел" + who;
    }
    const std::string shared =
        "rerur не смог запуститься: node.lock этой папки — жёсткая ссылка, общая с другой "
        "папкой";
    const std::string wait = "; узел запустится здесь, когда тот остановится";
    if (!holder.holder_directory.empty()) {
      return shared + ", " + holder.holder_directory + ", где его держит узел" + who + wait;
    }
    return shared + ", и его держит узел" + who + wait;
  }
  const auto* failed = dynamic_cast<const TransportError*>(&error);
  if (failed == nullptr) return error.what();
  if (!english) return russian_text(*failed);
  if (failed->failure() == TransportFailure::no_identity_in_time) {
    return "rerur did not create " + failed->missing_file() + " within 15 seconds";
  }
  return failed->what();
}

std::string missing_credential_text(const std::filesystem::path& credential,
                                    const std::filesystem::path& program, bool is_program_there,
                                    std::string_view reason, bool english) {
  if (!is_program_there) {
    return english ? "cannot read " + credential.string() +
                         ": the node's local credential is made by rerur, which must lie beside "
                         "kiv_vedevez_gui, and " +
                         program.string() + " was not found"
                   : "не удаётся прочитать " + credential.string() +
                         ": локальный пароль узла создаёт rerur, который должен лежать рядом с "
                         "kiv_vedevez_gui, но " +
                         program.string() + " не найден";
  }
  return english ? "cannot read " + credential.string() + ": rerur (" + program.string() +
                       "), which makes the node's local credential, did not make it: " +
                       std::string(reason)
                 : "не удаётся прочитать " + credential.string() + ": rerur (" + program.string() +
                       "), создающий локальный пароль узла, не создал его: " + std::string(reason);
}

std::runtime_error make_invalid_link_error() {
  return std::runtime_error(std::string(kInvalidLinkText));
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string validate_label_text(std::string_view text) {
  if (text.empty() || text.size() > 240 || !is_valid_utf8(text)) throw make_invalid_link_error();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) throw make_invalid_link_error();
  }
  return std::string(text);
}

std::int64_t parse_positive_count(std::string_view text) {
  if (text.empty() || text.size() > 19) throw make_invalid_link_error();
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') throw make_invalid_link_error();
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) throw make_invalid_link_error();
    value = value * 10 + digit;
  }
  if (value <= 0) throw make_invalid_link_error();
  return value;
}

std::string normalize_web_address(std::string_view address) {
  if (address.empty() || address.size() > 2048 || !is_valid_utf8(address)) {
    throw make_invalid_link_error();
  }
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || c == '"' || c == '\\' || byte == 0x7F) throw make_invalid_link_error();
  }
  std::string result(address);
  if (result.size() < 3 || result.find("://") == std::string::npos) result = "https://" + result;
  if (!result.starts_with("https://") && !result.starts_with("http://")) {
    throw make_invalid_link_error();
  }
  const std::size_t host_start = result.find("://") + 3;
  const std::size_t host_end = result.find_first_of("/?#", host_start);
  const std::string_view host = std::string_view(result).substr(
      host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  if (host.empty() || host.find_first_of("@%") != std::string_view::npos) {
    throw make_invalid_link_error();
  }
  return result;
}

std::string check_gui_arguments(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) throw make_invalid_link_error();
  const std::string link = arguments.empty() ? std::string() : arguments.front();
  if (!link.empty() && (link.size() < 6 || !link.starts_with("kiv://"))) {
    throw make_invalid_link_error();
  }
  return link;
}

bool load_language(const std::filesystem::path& folder) {
  try {
    const std::string text = read_whole_file((folder / kLanguageFile).string());
    return text.size() >= 2 && text.compare(0, 2, "en") == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void save_language(const std::filesystem::path& folder, bool english) {
  std::ofstream out(folder / kLanguageFile, std::ios::binary | std::ios::trunc);
  out << (english ? "en\n" : "ru\n");
}

void append_error_log(const std::filesystem::path& folder, std::int64_t now,
                      std::string_view message) noexcept {
  try {
    std::ofstream out(folder / kErrorLogFile, std::ios::binary | std::ios::app);
    out << now << ' ' << message << "\r\n";
  } catch (const std::exception&) {
    // Nothing more to do: the error box is still shown.
  }
}

}  // namespace vedevez
