#include "node/core/packet_origin.h"

namespace node {

namespace {

PacketOrigin& thread_origin() {
  thread_local PacketOrigin origin;
  return origin;
}

}  // namespace

ScopedReceiveOrigin::ScopedReceiveOrigin(PacketOrigin origin)
    : saved_(std::exchange(thread_origin(), std::move(origin))) {}

ScopedReceiveOrigin::~ScopedReceiveOrigin() { thread_origin() = std::move(saved_); }

const PacketOrigin& current_receive_origin() { return thread_origin(); }

}  // namespace node
