#pragma once
// Helpers shared by the commerce operations of this folder only.

#include <cstdint>
#include <string_view>

#include "vedevez/core/operation_journal.h"
#include "vedevez/core/vedevez_engine.h"

namespace vedevez::commerce_internal {

// An operation row of a local edit: no receiver, source "local", this node
// as sender. Throws as append_operation.
inline void append_local_operation(VedevezEngine& engine, std::string_view kind,
                                   std::string_view currency_id, std::int64_t amount,
                                   std::string_view order_id, std::string_view connected_id,
                                   std::string_view status, std::string_view payload) {
  append_operation(engine, kind, "", currency_id, amount, order_id, connected_id, status, payload,
                   "local", engine.node_id());
}

}  // namespace vedevez::commerce_internal
