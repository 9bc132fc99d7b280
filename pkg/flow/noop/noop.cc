#include "pkg/flow/noop/noop.h"

namespace flow::noop {

common::flowadaptor::DecodeResult NoOp::Decode(std::span<const uint8_t>) {
  return {.records = {}, .accepted = true};
}

}  // namespace flow::noop
