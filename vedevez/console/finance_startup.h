#pragma once
// Every finance folder's share of the engine's start-up, for the front ends.

#include "vedevez/core/vedevez_engine.h"

namespace vedevez {

// The ledger's, commerce's, the backups' and the information exchange's
// start-up steps, schemas and container handlers in one record.
EngineStartup finance_startup();

}  // namespace vedevez
