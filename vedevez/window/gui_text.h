#pragma once
// Texts of the finance window: the bilingual refusal of links and
// scenarios, the small validators that share it, the command line check,
// a failed start of rerur in either language, the language file and the
// error log beside the program.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

// Both languages in one text: it can arise before a language is at hand.
inline constexpr std::string_view kInvalidLinkText =
    "Некорректная ссылка или сценарий / Invalid link or scenario";
inline constexpr std::string_view kLanguageFile = "vedevez_language.txt";
inline constexpr std::string_view kErrorLogFile = "kiv_vedevez_gui_error.log";
inline constexpr std::string_view kWindowTitle = "Kiv Vedevez";

std::runtime_error make_invalid_link_error();

// True for an empty text and for well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// 1 to 240 bytes of UTF-8 without control bytes (below 0x20, 0x7F).
// Throws the invalid-link error.
std::string validate_label_text(std::string_view text);
// 1 to 19 ASCII digits, above zero, within a signed 64-bit value. Throws
// the invalid-link error.
std::int64_t parse_positive_count(std::string_view text);
// A web address with "https://" put in front when it names no scheme;
// only http and https, a host without '@' or '%'. Throws the invalid-link
// error.
std::string normalize_web_address(std::string_view address);

// The program's arguments after its name: none, or one link of at least 6
// bytes beginning with "kiv://" (an empty one counts as none). Returns the
// link (possibly empty); throws the invalid-link error.
std::string check_gui_arguments(const std::vector<std::string>& arguments);

// English when `folder`/vedevez_language.txt begins with "en"; every error
// reads as Russian.
bool load_language(const std::filesystem::path& folder);
// Writes "en\n" or "ru\n"; a failure is not reported.
void save_language(const std::filesystem::path& folder, bool english);

// Why a start of rerur or of the finance core failed, in the window's
// language: the node that holds the directory (NodeDirectoryHeld), every
// TransportError (the wait for the identity files naming the one still
// missing) and a refused database file (DatabaseRefused). Any other error
// reads as its what().
std::string transport_error_text(const std::exception& error, bool english);

// The box of a start that left no local_credential.json to open the finance
// core with: rerur, which writes it, is not at `program`, or it did not
// write it, for `reason` (a transport_error_text).
std::string missing_credential_text(const std::filesystem::path& credential,
                                    const std::filesystem::path& program, bool is_program_there,
                                    std::string_view reason, bool english);

// Appends "<seconds> <message>" and CR LF to kiv_vedevez_gui_error.log in
// `folder`; a failure is ignored.
void append_error_log(const std::filesystem::path& folder, std::int64_t now,
                      std::string_view message) noexcept;

}  // namespace vedevez
