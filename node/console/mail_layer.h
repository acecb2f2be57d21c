#pragma once
// The mail layer of a node program: the mail store, mail sending, the
// delivery lanes, the mail bridge on the program bus, the receiving
// handlers of mail and program messages, the relay schedule, the mail
// maintenance and finance mail custody, wired into the node's hooks and the dispatcher's handlers.
// Part of NodeLayers.

#include <filesystem>
#include <memory>

#include "node/core/node_handle.h"
#include "node/core/node_hooks.h"
#include "node/core/packet_dispatcher_node.h"
#include "node/mail/mail_sender.h"
#include "node/mail/mail_store.h"
#include "node/services/program_bus.h"
#include "node/services/program_mail_bridge.h"

namespace node {

class NodeRoutes;
class MailRefreshQueue;
class VedevezCustody;

// Built before the NodeDispatch, installed once the node directory is
// known; outlives every Node it serves. Any thread once installed.
class MailLayer {
 public:
  explicit MailLayer(std::shared_ptr<ProgramBus> bus);
  ~MailLayer();
  MailLayer(const MailLayer&) = delete;
  MailLayer& operator=(const MailLayer&) = delete;

  // Fills the dispatcher's mail and program message handlers (they act
  // once install has run).
  void fill_dispatch_handlers(DispatchHandlers& handlers);
  // Builds the store and the sender for `node_dir` on the dispatcher's
  // pending table, and fills the node's mail and services hooks. `routes`
  // (may be null) gives sending its reach order and durable queueing.
  void install(NodeDispatch& dispatch, NodeRoutes* routes, const std::filesystem::path& node_dir,
               NodeHooks& hooks);

  // The node handle's mail operations over this layer's store and sender
  // (they act once install has run).
  void fill_handle_hooks(HandleHooks& hooks);

  // Null before install.
  MailSender* sender() { return sender_.get(); }
  VedevezCustody* custody() { return custody_.get(); }

 private:
  Node* node() const;

  std::shared_ptr<ProgramBus> bus_;
  NodeDispatch* dispatch_ = nullptr;
  std::unique_ptr<MailStore> store_;
  std::unique_ptr<MailSender> sender_;
  std::unique_ptr<ProgramMailBridge> bridge_;
  std::unique_ptr<VedevezCustody> custody_;
  const std::unique_ptr<MailRefreshQueue> refresh_queue_;
};

}  // namespace node
