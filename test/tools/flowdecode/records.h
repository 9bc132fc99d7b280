// What the commands that print a client decoder's records share: the -columns list, a logger
// that writes to the command's error stream, and the loop over datagram files.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "kit/v1/logger/logger.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/flowadaptor/flow_adaptor.h"

namespace flowdecode {

// Parses "NAME=ID,..." into `out`; false on a malformed item.
bool ParseColumns(std::string_view text, customs::ColumnMap& out);

// A logger at info level whose lines go to `err`.
kit::v1::logger::Logger ErrorStreamLogger(std::ostream& err);

// Decodes each file (one datagram) with `adaptor`, in order, and prints the records as JSON
// lines. Returns 1 when a file cannot be read, a datagram is rejected or a record cannot be
// written, else 0.
int PrintRecords(common::flowadaptor::FlowAdaptor& adaptor, std::span<const std::string> paths,
                 std::ostream& out, std::ostream& err);

}  // namespace flowdecode
