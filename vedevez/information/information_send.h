#pragma once
// Sending an information record: its content goes into an INFO_CONTENT
// container sealed in one or two envelope layers with the own keys; the
// outer envelope is written as an INFO_PARCEL file to Export and queued in
// information_outgoing, from where the pump sends it as INFO_PART
// containers of 32768 bytes of envelope each.
//
// Modes, by what the recipient needs to open them:
//   "external"  the outer layer is keyed with the own current external key;
//   "first"     keyed with the own node id: anyone who knows the id opens
//               it, so it is not confidential (kFirstModeNotice);
//   "double"    the external layer around an inner one keyed with the own
//               current internal key.

#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kInformationModes[] = {"external", "first", "double"};
// What a front end shows wherever the user picks mode "first".
inline constexpr std::string_view kFirstModeNotice =
    "Режим first не защищает содержимое: его откроет любой, кто знает node_id отправителя / Mode "
    "first is not confidential: anyone who knows the sender's node_id can open it";

bool is_information_mode(std::string_view word);
// False only for "first", whose outer layer is keyed with a public id.
bool is_confidential_mode(std::string_view mode);

// Sends the "fully_decrypted" record `info_id` to `recipient` (another
// node's id, 32 lower-case hex digits) in `mode`: writes the parcel file
// Export/<recipient>-<stamp>.txt, queues the transfer, adds the recipient
// to the record's source_reference and journals "info.send", then runs one
// pump pass. Gives the "info-send-" transfer id. Throws the bilingual
// refusals (log archive, recipient, mode, record not decrypted, kind,
// missing own keys, "Information container too large / Контейнер слишком
// большой" above 48 MiB), "cannot write <path>", folder errors or
// `SqliteError`; a failure before the parcel is written changes nothing
// but perhaps the file-name clock, a later one removes the parcel again.
// An error of the closing pump pass reaches the caller although the
// transfer is committed.
std::string send_information(VedevezEngine& engine, std::string_view recipient,
                             std::string_view info_id, std::string_view mode);
// send_information without its result.
void send_information_record(VedevezEngine& engine, std::string_view recipient,
                             std::string_view info_id, std::string_view mode);

// One pass over the first four due transfers: up to four parts of each go
// out through submit_outbound_container, sealed with the own node id. A
// finished transfer is deleted (INFO_SUBMITTED); one that fails rests for
// 10 seconds (INFO_RETRY with the reason) while the others go on. Throws
// only when the transfers cannot be read.
void pump_information_outgoing(VedevezEngine& engine);

}  // namespace vedevez
