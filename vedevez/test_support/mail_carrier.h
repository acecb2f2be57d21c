#pragma once
// Tests only: carries finance mail between node directories the way two
// nodes would, so engines can talk without running a node. Each pending
// "send" row of "org.kivnodes.mail" on a sender's program bus is claimed
// and completed as the node's mail bridge does, and the mail made from it
// (the node's own mail record: new mail id, empty subject, no attachments,
// attempts 1) is stored in the recipient's mail/inbox by the node's mail
// store. Rows for a node the carrier does not know stay pending.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vedevez {
class VedevezEngine;
}

namespace vedevez::test_support {

// One mail the carrier delivered.
struct CarriedMail {
  std::string message_id;  // the bus row
  std::string mail_id;
  std::string from;
  std::string to;
  std::string body;
};

// One thread.
class MailCarrier {
 public:
  // `clock` gives the Unix seconds written into rows and mails (the system
  // clock when empty).
  explicit MailCarrier(std::function<std::int64_t()> clock = {});

  // Serves the node of `node_directory` (its id from local_credential.json).
  void add_node(const std::filesystem::path& node_directory);

  // One pass over every known node's bus, oldest rows first. Gives what was
  // delivered, in order.
  std::vector<CarriedMail> carry();

 private:
  struct Node {
    std::string node_id;
    std::filesystem::path directory;
  };
  const Node* find(const std::string& node_id) const;
  std::int64_t now() const;

  std::function<std::int64_t()> clock_;
  std::vector<Node> nodes_;
};

// Stores a mail with these fields (empty subject, no attachments) in the
// inbox of `node_directory` as the node stores a received one, under the
// file name the node gives it. Gives the file's path.
std::filesystem::path deliver_mail(const std::filesystem::path& node_directory,
                                   const std::string& mail_id, const std::string& from,
                                   const std::string& to, const std::string& body);

// One tick of a front end's intake: scans the engine's inbox and processes
// every listed mail in order. Gives the outcome words, in that order.
std::vector<std::string> process_inbox(VedevezEngine& engine);

}  // namespace vedevez::test_support
