#pragma once
// The information and Infocenter tables of vedevez_v2.sqlite, and
// information's share of the finance engine's start-up: the schema texts,
// the folder migration and preparation, and the INFO and INFO_PART
// handlers.

#include <string_view>

namespace vedevez {

class VedevezEngine;
struct EngineStartup;

// information_records with information_owner_idx (main schema).
std::string_view information_main_schema_text();
// information_content, _native, _clock, _outgoing, _incoming, _parts.
std::string_view information_schema_text();
std::string_view information_path_moves_schema_text();
// The seven work-request tables.
std::string_view infocenter_work_schema_text();
// Profiles, messages (with ic_messages_peer), logs, outbox, received,
// contacts and streams, and the failure counts of outbox rows.
std::string_view infocenter_schema_text();

// Fills in information's schema texts and start-up steps.
void add_information_startup(EngineStartup& startup);

}  // namespace vedevez
