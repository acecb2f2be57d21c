#pragma once
// The containers table (one row per container sent or received, with its
// full text) and the one road by which every finance operation sends a
// container: checked, recorded, sealed into an envelope and handed to the
// mail sender, or, in an engine without one, written to the program bus as
// a finance event row.
//
// Outbound rows: queued, then submitted once handed over (a row that stays
// queued is one whose hand-over failed). Inbound rows: processing, then
// processed, waiting or failed. A row is written once and never deleted.

#include <string>
#include <string_view>

#include "vedevez/core/container.h"

namespace vedevez {

class VedevezEngine;

inline constexpr std::string_view kVedevezProgramId = "org.kivnodes.vedevez";
// The command of every finance row of the program bus.
inline constexpr std::string_view kVedevezCommand = "vedevez";
inline constexpr std::string_view kTransportMail = "kiv_mail";
inline constexpr std::string_view kTransportProgramBus = "kiv_program_bus";
// The longest container text that may leave (4 MiB).
inline constexpr std::size_t kMaxOutboundContainerBytes = 4194304;

// A container of this node for `to` with a new "ctr" id, created now and
// without fields.
Container new_outbound_container(const VedevezEngine& engine, std::string_view type,
                                 std::string_view to);

// Inserts the row unless one with that container id exists (then nothing
// changes). Throws `SqliteError`.
void record_container(VedevezEngine& engine, const Container& container, std::string_view direction,
                      std::string_view transport_message_id, std::string_view status,
                      std::string_view status_reason, std::string_view transport_name);
// Sets status, reason and processed_at (now) of the row with the
// container's id; no row, no change.
void set_container_status(VedevezEngine& engine, const Container& container,
                          std::string_view status, std::string_view reason);

// Seals `plaintext` as an envelope of this node for `recipient` and hands it
// to the mail sender. An empty `key_text` means the own external key when
// the recipient holds it, else the own node id. Throws "envelope send
// requires Kiv Mail transport" without a mail sender, "cannot submit
// envelope to Kiv Mail" when the sender refuses, or what it throws.
void submit_envelope(VedevezEngine& engine, std::string_view recipient, std::string_view plaintext,
                     std::string_view key_text);

// Sends `container`, which must come from this node and write at most
// 4 MiB ("invalid outbound container", nothing recorded). `key_text` as for
// submit_envelope. A failing hand-over throws and leaves the row queued.
void submit_outbound_container(VedevezEngine& engine, const Container& container,
                               std::string_view key_text);

// Sends again, oldest first and at most 100, the queued payment and order
// containers for `peer`, puts its failed "send" rows back to pending and
// asks the node to refresh the mail exchange with it. A failing submission
// ends the pass and throws.
void requeue_failed_mail(VedevezEngine& engine, std::string_view peer);

}  // namespace vedevez
