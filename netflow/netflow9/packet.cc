// Reading a packet: the header, the flow-set walk and the registration of templates.
#include <fmt/format.h>

#include "netflow/netflow9/debug.h"
#include "netflow/netflow9/netflow9.h"

namespace netflow::netflow9 {
namespace {

// Reads one header field, naming it in the error.
template <typename T, typename Reader>
platform::Status HeaderField(T& v, read::Buffer& b, Reader reader, std::string_view name) {
  // The reader, read::Uint16 or read::Uint32, has to match the type of `v`. Its error is kept as
  // the cause, so the text ends in EOF or unexpected EOF depending on where the data stops.
  if (auto st = reader(v, b); !st) {
    return platform::Fail(
        platform::Error::Wrap(fmt::format("netflow9 header truncated while reading {} field", name),
                              std::move(st.error())));
  }
  return platform::Ok();
}

template <typename Record>
void Register(const Record& record, uint32_t source_id, session::Session* session,
              std::string_view what) {
  // Without a session there is nowhere to store the template. It still ends up in the packet, but
  // no data flow set can use it.
  if (session == nullptr) return;
  if (Debug().Enabled()) Debug().Printf("{} {}", what, record.String());
  // The session gets its own copy, so the template outlives the packet. It is stored under its
  // concrete type, which the dynamic_casts in UnmarshalFlowSets rely on.
  session->AddTemplate(source_id, std::make_shared<const Record>(record));
}

}  // namespace

platform::Error ErrInvalidVersion(uint16_t version) {
  return platform::Error(fmt::format("version {} is not a valid NetFlow packet version", version));
}

// Reads the fields in wire order, 20 bytes in all, and stops at the first that is incomplete. The
// version is not judged here; Read does that.
platform::Status PacketHeader::Unmarshal(read::Buffer& b) {
  if (auto st = HeaderField(version, b, read::Uint16, "version"); !st) return st;
  if (auto st = HeaderField(count, b, read::Uint16, "count"); !st) return st;
  if (auto st = HeaderField(sys_uptime, b, read::Uint32, "sysUpTime"); !st) return st;
  if (auto st = HeaderField(unix_secs, b, read::Uint32, "unix-secs"); !st) return st;
  if (auto st = HeaderField(sequence_number, b, read::Uint32, "sequence-number"); !st) return st;
  return HeaderField(source_id, b, read::Uint32, "source-id");
}

platform::Status FlowSetHeader::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(id, b); !st) return st;
  return read::Uint16(length, b);
}

// There are three outcomes: an error without a packet when the header is bad, a packet with an
// error when a flow set fails, and a packet alone on success.
ReadResult Read(read::Buffer& b, session::Session* session, Translate* translator) {
  // Lives for the whole call because `translator` may point to it.
  std::optional<Translate> own;
  if (translator == nullptr && session != nullptr) translator = &own.emplace(*session);

  Packet packet;
  if (auto st = packet.header.Unmarshal(b); !st) return {std::nullopt, std::move(st.error())};
  if (packet.header.version != kVersion) {
    return {std::nullopt, ErrInvalidVersion(packet.header.version)};
  }
  // Returns before the body is looked at, so a bare header with count 0 is valid although an empty
  // body is otherwise an error.
  if (packet.header.count == 0) return {std::move(packet), std::nullopt};

  ReadResult result;
  if (auto st = packet.UnmarshalFlowSets(b, session, translator); !st) {
    result.error = std::move(st.error());
  }
  result.packet = std::move(packet);
  return result;
}

platform::Status Packet::UnmarshalFlowSets(read::Buffer& b, session::Session* session,
                                           Translate* translator) {
  Debug().Printf("decoding {} flow sets, sequence number: {}", header.count,
                 header.sequence_number);

  // One copy of the flow sets, shared by every record cut from it.
  auto rest = b.Next(b.Len());
  if (rest.empty()) return platform::Fail("netflow9 message has zero-length body");
  // Decoding works on this copy and not on the caller's buffer. Each data record takes a share of
  // it, so records stay usable after the input is gone.
  auto storage = std::make_shared<const std::vector<uint8_t>>(rest.begin(), rest.end());
  read::Buffer body_reader(*storage);
  // Shared by all data flow sets of the packet, so splitting the data into many sets does not
  // raise the limit.
  size_t fields_left = kMaxFieldsPerPacket;
  // A data flow set that fails (by passing the packet's field bound) is named in the error.
  auto data_error = [&](uint16_t i, uint16_t id, platform::Error cause) {
    return platform::Wrap(fmt::format("netflow9 DataFlowSet {} with source-id {}, template-id {}",
                                      i, header.source_id, id),
                          std::move(cause));
  };

  // The count is only an upper limit: fewer flow sets than announced is no error, and data beyond
  // the count is ignored.
  for (uint16_t i = 0; i < header.count && !body_reader.Empty(); ++i) {
    FlowSetHeader fs;
    if (auto st = fs.Unmarshal(body_reader); !st) {
      if (Debug().Enabled())
        Debug().Printf("failed to read flow set header: {}", st.error().What());
      return platform::Fail(fmt::format("netflow9 FlowSetHeader {} truncated", i));
    }
    // Signed arithmetic, because a length below 4 would wrap to a huge unsigned size. Length 2
    // gives -2, which the next check refuses.
    int body_len = static_cast<int>(fs.length) - static_cast<int>(FlowSetHeader::Len());
    if (body_len <= 0) {
      Debug().Printf("short read size of {}", body_len);
      return platform::Fail(
          fmt::format("netflow9 FlowSet {} has illegal size {} bytes", i, body_len));
    }
    auto body_bytes = body_reader.Next(static_cast<size_t>(body_len));
    if (body_bytes.size() < static_cast<size_t>(body_len)) {
      std::string text = fmt::format(
          "netflow9 FlowSet {} truncated; header says {} bytes, but message contains only {}", i,
          body_len, body_bytes.size());
      Debug().Line(text);
      return platform::Fail(std::move(text));
    }
    // A reader over this body alone keeps records from running into the next flow set. Bytes it
    // leaves unread are dropped, as body_reader has already moved past them.
    read::Buffer body(body_bytes);

    switch (fs.id) {
      case kTemplateFlowSetID: {
        TemplateFlowSet set{fs, {}};
        if (auto st = set.UnmarshalRecords(body); !st) return st;
        if (Debug().Enabled()) {
          Debug().Printf("unmarshaled {} records: {}", set.records.size(), set.String());
        }
        // Registration happens before the walk goes on, so data later in the same packet can use
        // these templates. It also has to precede the move of `set` below.
        for (const auto& record : set.records) {
          Register(record, header.source_id, session, "register template:");
        }
        template_flow_sets.push_back(std::move(set));
        break;
      }
      case kOptionsTemplateFlowSetID: {
        OptionsTemplateFlowSet set{fs, {}};
        if (auto st = set.UnmarshalRecords(body); !st) return st;
        for (const auto& record : set.records) {
          Register(record, header.source_id, session, "register options template:");
        }
        options_template_flow_sets.push_back(std::move(set));
        break;
      }
      default: {
        if (session == nullptr) {
          Debug().Printf("no session: skipping data flow set of {} bytes", body_len);
          break;
        }
        // `t` and `o` below point into the object held by `tmpl`, so it must stay in scope while
        // the set is decoded.
        session::TemplatePtr tmpl = session->GetTemplate(header.source_id, fs.id);
        // Not an error: the break leaves only the switch, and the walk continues with the next
        // flow set.
        if (tmpl == nullptr) {
          Debug().Printf("no template for data flow set id={}: skipping {} bytes", fs.id, body_len);
          break;
        }
        if (const auto* t = dynamic_cast<const TemplateRecord*>(tmpl.get())) {
          DataFlowSet set{fs, {}};
          // The set is added to the packet only after it decoded fully, so a failure part way
          // discards its records too.
          if (auto st = set.Unmarshal(body, *t, translator, storage, &fields_left); !st) {
            return data_error(i, fs.id, std::move(st.error()));
          }
          data_flow_sets.push_back(std::move(set));
        } else if (const auto* o = dynamic_cast<const OptionsTemplateRecord*>(tmpl.get())) {
          OptionsDataFlowSet set{fs, {}};
          if (auto st = set.Unmarshal(body, *o, translator, storage, &fields_left); !st) {
            return data_error(i, fs.id, std::move(st.error()));
          }
          options_data_flow_sets.push_back(std::move(set));
        } else {
          return platform::Fail(fmt::format(
              "netflow9 DataFlowSet {} with source-id {}, template-id {}, retrieved template "
              "record of type {}; rejected",
              i, header.source_id, fs.id, tmpl->KindName()));
        }
        break;
      }
    }
  }
  return platform::Ok();
}

}  // namespace netflow::netflow9
