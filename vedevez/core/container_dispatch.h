#pragma once
// Container dispatch: every received container goes, by its type, to the
// handler of the finance protocol. The core handles PING, PONG and KEY; the
// handlers of the folders above it come in through `ContainerHandlers`,
// which each folder fills in beside its start-up share.

#include <functional>
#include <string>
#include <string_view>

namespace vedevez {

class VedevezEngine;
struct Container;

// Takes the engine, the container and the node whose envelope carried it.
using ContainerHandler =
    std::function<void(VedevezEngine&, const Container&, const std::string& sender)>;

// One member per type or family of the protocol, in dispatch order. A type
// whose handler is empty is refused as unsupported, like an unknown type.
struct ContainerHandlers {
  ContainerHandler protected_payment;  // every type beginning "PROTECTED_"
  ContainerHandler backup;             // every type beginning "BACKUP_"
  ContainerHandler balance_check_request;
  ContainerHandler balance_check_reply;
  ContainerHandler order;
  ContainerHandler payment_authorization;
  ContainerHandler payment_request;
  ContainerHandler direct_transfer;
  ContainerHandler automation_start;
  ContainerHandler automation_finish;
  ContainerHandler exchange_quote_request;
  ContainerHandler exchange_quote;
  ContainerHandler exchange_start_ack;
  ContainerHandler info;
  ContainerHandler infocenter;  // every type beginning "IC_"
  ContainerHandler info_part;
  ContainerHandler rate_request;
  ContainerHandler rate_offer;
  ContainerHandler rate_note;
  ContainerHandler shop_catalog;
  ContainerHandler marketplace_search;
  ContainerHandler marketplace_results;
  ContainerHandler order_accepted;
  ContainerHandler order_details_request;
  ContainerHandler payment_confirmation_request;
  ContainerHandler payment_retry;
  ContainerHandler order_status;
  ContainerHandler payment_confirmed;
  ContainerHandler payment_rejected;
  ContainerHandler receipt;
  ContainerHandler reject;
};

// The same handler, with a busy or locked database (another program held it
// past the busy timeout) turned into `RetryLater`: the container waits for a
// later pass instead of failing.
ContainerHandler retry_when_busy(ContainerHandler handler);

// Calls the handler of the container's type (exact, case-sensitive; the
// three families by prefix). `envelope_key` is the key text that opened the
// carrying envelope (KEY needs it). Throws "unsupported container type: "
// and the type, or what the handler throws: lock contention in the
// protected-payment and backup families becomes `RetryLater`, and a failed
// backup container with a plain "backup_id" is answered with BACKUP_ERROR
// first.
void dispatch_container(VedevezEngine& engine, const Container& container,
                        const std::string& sender, std::string_view envelope_key);

// Sends a PING with a fresh nonce to `target` and records PING_SENT. Gives
// the container id. Throws "invalid target_node_id" (not a node id),
// "target_node_id is this node's own id" or what the submission throws.
std::string send_ping(VedevezEngine& engine, std::string_view target);
// Records PING_RECEIVED and answers with a PONG carrying the nonce and the
// PING's id.
void handle_ping(VedevezEngine& engine, const Container& container, const std::string& sender);
// Records PONG_RECEIVED; nothing else changes.
void handle_pong(VedevezEngine& engine, const Container& container, const std::string& sender);

}  // namespace vedevez
