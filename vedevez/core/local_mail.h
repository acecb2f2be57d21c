#pragma once
// The finance programs' requests to their node's mail, as rows of the
// program bus: "send" rows that queue a finance mail (the body
// "KIV_VEDEVEZ_B64_1:" and the Base64 of an envelope) and "refresh" rows
// that have the node fetch mail waiting at a peer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vedevez/core/vedevez_engine.h"

namespace vedevez {

inline constexpr std::string_view kMailProgramId = "org.kivnodes.mail";
inline constexpr std::string_view kVedevezMailPrefix = "KIV_VEDEVEZ_B64_1:";

// The mail body that carries `envelope_text`: the prefix and its Base64,
// without blanks or line breaks.
std::string vedevez_mail_body(std::string_view envelope_text);
// The envelope text of a finance mail body; nullopt without the prefix or
// for a rest that is not Base64.
std::optional<std::string> read_vedevez_mail_body(std::string_view body);

// Inserts one pending "send" row for `recipient` into program_bus.sqlite of
// `node_directory`, over a connection of its own (creating the bus tables
// when the node has not). False, writing nothing, for a recipient that is
// not an identifier of 1 to 128 bytes or an empty payload. Throws
// `SqliteError`.
bool send_via_local_mail(const std::filesystem::path& node_directory, std::string_view recipient,
                         std::string_view payload);

// The mail sender of the front ends: each envelope becomes a finance mail
// body queued by send_via_local_mail in `node_directory`.
MailSender local_mail_sender(std::filesystem::path node_directory);

// With a mail sender only: offers again every refresh claimed more than 60 s
// ago, and adds a "refresh" row for `peer` unless one is pending or claimed
// or one was made in the last 60 s. Throws `SqliteError`.
void request_mail_refresh(VedevezEngine& engine, std::string_view peer);

}  // namespace vedevez
