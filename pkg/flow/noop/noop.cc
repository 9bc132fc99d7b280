/*
 * Turns down every datagram with a constant false, touching neither argument.
 */
#include "pkg/flow/noop/noop.h"

namespace flow::noop {

bool NoOp::Decode(std::span<const uint8_t>, common::flowadaptor::RecordGroup&) { return false; }

}  // namespace flow::noop
