/*
 * Runs datagrams through a shared FlowAdaptor into pooled record groups, either on tasks fed by
 * queues or inline on the caller's task. The parallel decoder first scans the set headers of each
 * datagram. Data-only datagrams are shared among workers or helpers, while one with templates or
 * options data waits until nothing else is being decoded. The queue route tracks this with a count
 * of decodes in flight, the inline route by finishing each run before it goes on.
 */
#include "pkg/zyproxy_client/decoders.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "netflow/ipfix/ipfix.h"
#include "netflow/netflow9/netflow9.h"

namespace zyproxy_client {

using common::flowadaptor::FlowAdaptor;

namespace {

// Groups kept for reuse per decoder: enough for the hand-off queues and a few in flight.
constexpr size_t kPoolKeep = 64;

}  // namespace

bool DecodeInto(FlowAdaptor& adaptor, std::span<const uint8_t> datagram, double sample_rate,
                RecordGroup& group) {
  // Records below the mark belong to earlier datagrams. With 20 held and 11 added, only entries
  // from 20 on get this rate, and a rejection cuts the group back to 20.
  const size_t mark = group.size();
  if (!adaptor.Decode(datagram, group)) {
    group.Truncate(mark);
    return false;
  }
  group.SetSampleRate(sample_rate, mark);
  return true;
}

namespace {

// Decodes `items` in order into groups of about kGroupRecords records and delivers each.
void DecodePiece(FlowAdaptor& adaptor, GroupPool& pool, std::span<const InlineDatagram> items,
                 const DeliverGroup& deliver) {
  Group group;
  for (const InlineDatagram& item : items) {
    if (!group) group = pool.Get();
    // The result can be ignored: a rejected datagram adds nothing, and the group stays in use for
    // the next item.
    DecodeInto(adaptor, item.data, item.sampleRate, *group);
    // Checked only after a whole datagram, so one datagram's records are never split between
    // groups. The move leaves `group` empty-handed, and the next item fetches a fresh one.
    if (group->size() >= kGroupRecords || group->HalfFull()) deliver(std::move(group));
  }
  // A group left without records, for example because every datagram was rejected, is not
  // delivered.
  if (group && !group->empty()) deliver(std::move(group));
}

}  // namespace

bool DecodeInto(FlowAdaptor& adaptor, const dataWithSampleRatio& item, RecordGroup& group) {
  return DecodeInto(adaptor, item.data, item.sampleRate, group);
}

// ---- one task ----

StreamingFlowAdaptor::StreamingFlowAdaptor(std::shared_ptr<FlowAdaptor> adaptor,
                                           std::shared_ptr<GroupPool> pool, bool concurrent)
    : adaptor_(std::move(adaptor)),
      pool_(pool ? std::move(pool) : GroupPool::New(kPoolKeep)),
      concurrent_(concurrent) {}

StreamingFlowAdaptor::~StreamingFlowAdaptor() { Stop(); }

std::shared_ptr<DecodedQueue> StreamingFlowAdaptor::Decode(
    std::shared_ptr<SampledDatagramQueue> input) {
  if (started_) return nullptr;
  started_ = true;
  auto output = std::make_shared<DecodedQueue>(kHandOffLen);
  // The task holds its own references to both queues, so they outlive any the caller drops. The
  // token is the jthread's own, which is how Stop() reaches a blocked Receive or Send.
  task_ = std::jthread(
      [this, input = std::move(input), output](std::stop_token stop) { Run(stop, input, output); });
  return output;
}

void StreamingFlowAdaptor::Run(std::stop_token stop, std::shared_ptr<SampledDatagramQueue> input,
                               std::shared_ptr<DecodedQueue> output) {
  Group group;
  while (std::optional<dataWithSampleRatio> item = input->Receive(stop)) {
    if (!group) group = pool_->Get();
    // A rejected datagram leaves the group unsent and it serves the next one. An accepted datagram
    // without records is still sent as an empty group, unlike on the inline route.
    if (!DecodeInto(*adaptor_, *item, *group)) continue;
    if (!output->Send(std::move(group), stop)) break;
  }
  // Reached on every way out of the loop, so a reader always sees the end of the output.
  output->Close();
}

void StreamingFlowAdaptor::DecodeInline(std::span<const InlineDatagram> items,
                                        const DeliverGroup& deliver) {
  DecodePiece(*adaptor_, *pool_, items, deliver);
}

// Requests no stop: the input must be closed and the output read, or this can block forever.
void StreamingFlowAdaptor::Wait() {
  if (task_.joinable()) task_.join();
}

void StreamingFlowAdaptor::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

// ---- template test ----

namespace {

// The caller must have checked that two bytes exist at `at`. Bytes 0x01 0x2c give 300.
uint16_t Be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t Be32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would reach
  // the sign bit.
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

// A null template, meaning the session does not know the id, fails both casts and counts as not
// being an options template.
bool IsOptionsTemplate(const netflow::session::Template* t) {
  return dynamic_cast<const netflow::ipfix::OptionsTemplateRecord*>(t) != nullptr ||
         dynamic_cast<const netflow::netflow9::OptionsTemplateRecord*>(t) != nullptr;
}

}  // namespace

// Hops from set header to set header without reading the bodies, and answers at the first set that
// settles the matter, so sets after it are not checked.
platform::Result<bool> hasTemplateOrOptionsData(std::span<const uint8_t> datagram,
                                                const netflow::session::Session* session) {
  if (datagram.size() < 4) return platform::Fail("message too short");
  const uint16_t version = Be16(datagram, 0);
  size_t header;
  switch (version) {
    case 9:
      header = 20;
      break;
    case 10:
      header = 16;
      break;
    default:
      return platform::Fail(fmt::format("unsupported netflow version {}", version));
  }
  if (datagram.size() < header) return platform::Fail("message too short");
  // Both headers end with the source id: bytes 16 to 19 in version 9, bytes 12 to 15 in version
  // 10.
  const uint32_t source_id = Be32(datagram, header - 4);

  size_t at = header;
  // `at` never passes the end, because a set longer than what is left is refused below, so the
  // subtraction cannot wrap. Four or fewer trailing bytes hold no set body and end the scan.
  while (datagram.size() - at > 4) {
    const size_t left = datagram.size() - at;
    const uint16_t set_id = Be16(datagram, at);
    const uint16_t length = Be16(datagram, at + 2);
    // The length includes the 4-byte set header. A length of 0 would otherwise keep the loop on
    // the same set forever.
    if (length > left || length < 4) return platform::Fail("error scanning message");
    // 0 and 1: NetFlow v9 template and options template sets; 2 and 3: their IPFIX kin.
    if (set_id <= 3) return true;
    // 4 to 255 are reserved; 256 and up are data sets, whose template says what they carry.
    if (set_id >= 256 && session != nullptr &&
        IsOptionsTemplate(session->GetTemplate(source_id, set_id).get())) {
      return true;
    }
    at += length;
  }
  return false;
}

// ---- parallel ----

IPFIXStreamingAdaptor::IPFIXStreamingAdaptor(
    std::shared_ptr<FlowAdaptor> adaptor, std::shared_ptr<const netflow::session::Session> session,
    int n, kit::v1::logger::Logger log, std::shared_ptr<GroupPool> pool,
    platform::zlog::Throttle::Now log_now)
    : adaptor_(std::move(adaptor)),
      session_(std::move(session)),
      n_(std::max(n, 1)),
      pool_(pool ? std::move(pool) : GroupPool::New(kPoolKeep)),
      log_(std::move(log)),
      parse_failed_log_(platform::zlog::Throttle::kDefaultInterval, std::move(log_now)) {}

// Stop() is needed here because Dispatch and Work watch stop_, not their jthreads' own tokens. The
// jthread destructors alone could wait for them forever.
IPFIXStreamingAdaptor::~IPFIXStreamingAdaptor() { Stop(); }

void IPFIXStreamingAdaptor::DecodeInline(std::span<const InlineDatagram> items,
                                         const DeliverGroup& deliver) {
  if (!inline_started_) {
    inline_started_ = true;
    log_.Info().Msgf("Running IPFIXStreamingAdaptor with {} parallel decode tasks", n_);
  }
  // Runs of data-only datagrams between the datagrams that must be decoded alone; a run is done
  // (every piece of it decoded) before the next datagram that must be alone is decoded.
  size_t run = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    platform::Result<bool> serialise = hasTemplateOrOptionsData(items[i].data, session_.get());
    if (!serialise) {
      if (auto e = parse_failed_log_.At(log_, kit::v1::logger::Level::kError)) {
        e->Str("error", serialise.error().What())
            .Msg("IPFIXStreamingAdaptor failed to parse message checking for templates");
      }
    }
    // A datagram that failed the check counts as data-only and stays in the run, so the adaptor
    // still gets to judge it.
    if (!serialise.value_or(false)) continue;
    log_.Debug().Msg("IPFIXStreamingAdaptor received serialization message");
    // For data, data, template, data this decodes items 0 and 1, then item 2 alone, and the next
    // run starts at 3.
    DecodeRun(items.subspan(run, i - run), deliver);
    DecodePiece(*adaptor_, *pool_, items.subspan(i, 1), deliver);
    run = i + 1;
  }
  DecodeRun(items.subspan(run), deliver);
}

void IPFIXStreamingAdaptor::DecodeRun(std::span<const InlineDatagram> run,
                                      const DeliverGroup& deliver) {
  // With n_ of 3, a run of 40 gives 40 / 32 = 1 piece and stays on this task, while a run of 100
  // gives 3 pieces of 34, 34 and 32.
  const size_t pieces =
      parallel_allowed_ ? std::min(static_cast<size_t>(n_), run.size() / kInlinePiece) : 1;
  if (pieces <= 1) {
    DecodePiece(*adaptor_, *pool_, run, deliver);
    return;
  }
  const size_t per = (run.size() + pieces - 1) / pieces;
  {
    std::lock_guard lock(pieces_mu_);
    for (size_t at = per; at < run.size(); at += per) {
      // The first piece is kept for the caller. Storing a pointer to `deliver` is sound because
      // this method returns only when no piece is pending.
      pieces_.push_back({run.subspan(at, std::min(per, run.size() - at)), &deliver});
      // Counted apart from the size of pieces_, since a piece taken off the list is still being
      // decoded.
      ++pieces_pending_;
    }
    // Helper tasks start when first needed: a device that never sends long runs has none.
    while (helpers_.size() < pieces_.size() && static_cast<int>(helpers_.size()) < n_ - 1) {
      helpers_.emplace_back([this](std::stop_token stop) { Help(stop); });
    }
  }
  pieces_cv_.notify_all();
  DecodePiece(*adaptor_, *pool_, run.first(per), deliver);
  // Helpers finish a piece they took even when stopped, and take the rest here when they are
  // gone, so this wait always ends.
  std::unique_lock lock(pieces_mu_);
  while (pieces_pending_ > 0) {
    if (!pieces_.empty()) {
      Piece piece = pieces_.back();
      pieces_.pop_back();
      lock.unlock();
      DecodePiece(*adaptor_, *pool_, piece.items, *piece.deliver);
      lock.lock();
      --pieces_pending_;
      continue;
    }
    pieces_cv_.wait(lock);
  }
}

void IPFIXStreamingAdaptor::Help(std::stop_token stop) {
  std::unique_lock lock(pieces_mu_);
  // On a stop request this wait returns the predicate's value, so a helper leaves only once no
  // piece is queued.
  while (pieces_cv_.wait(lock, stop, [&] { return !pieces_.empty(); })) {
    Piece piece = pieces_.back();
    pieces_.pop_back();
    lock.unlock();
    DecodePiece(*adaptor_, *pool_, piece.items, *piece.deliver);
    lock.lock();
    if (--pieces_pending_ == 0) pieces_cv_.notify_all();
  }
}

void IPFIXStreamingAdaptor::StopHelpers() {
  // All are asked to stop before clear() joins them one by one. A later long run may start new
  // helpers.
  for (std::jthread& h : helpers_) h.request_stop();
  helpers_.clear();
}

std::shared_ptr<DecodedQueue> IPFIXStreamingAdaptor::Decode(
    std::shared_ptr<SampledDatagramQueue> input) {
  if (started_) return nullptr;
  started_ = true;
  output_ = std::make_shared<DecodedQueue>(kHandOffLen);
  // Room for every slot, so that handing work over never waits: the slot count is the bound.
  work_ = std::make_shared<SampledDatagramQueue>(static_cast<size_t>(n_));
  log_.Info().Msgf("Running IPFIXStreamingAdaptor with {} parallel decode tasks", n_);
  workers_.reserve(static_cast<size_t>(n_));
  // The workers and the dispatcher reach work_ and output_ through `this`, so both queues must
  // exist before any task starts.
  for (int i = 0; i < n_; ++i) workers_.emplace_back([this] { Work(); });
  dispatcher_ = std::jthread([this, input = std::move(input)] { Dispatch(input); });
  return output_;
}

void IPFIXStreamingAdaptor::Dispatch(std::shared_ptr<SampledDatagramQueue> input) {
  const std::stop_token stop = stop_.get_token();
  while (std::optional<dataWithSampleRatio> item = input->Receive(stop)) {
    platform::Result<bool> serialise = hasTemplateOrOptionsData(item->data, session_.get());
    if (!serialise) {
      if (auto e = parse_failed_log_.At(log_, kit::v1::logger::Level::kError)) {
        e->Str("error", serialise.error().What())
            .Msg("IPFIXStreamingAdaptor failed to parse message checking for templates");
      }
    }
    if (serialise.value_or(false)) {
      log_.Debug().Msg("IPFIXStreamingAdaptor received serialization message");
      // A limit of 1 means none in flight. The dispatcher then decodes the datagram itself, so it
      // cannot hand out a later one meanwhile.
      if (!WaitForInFlightBelow(1)) break;
      DecodeAndSend(*item);
      continue;
    }
    if (!WaitForInFlightBelow(n_)) break;
    {
      std::lock_guard lock(in_flight_mu_);
      // Counted before the hand-over; otherwise a quick worker could finish and decrement first,
      // and the count would miss a running decode.
      ++in_flight_;
    }
    // Never waits: at most n items are in flight and the queue holds n.
    if (!work_->Send(std::move(*item), stop)) break;
  }
  // Workers send their group before they lower the count, so at zero all groups are delivered and
  // the output may close. After a stop this does not wait.
  WaitForInFlightBelow(1);
  work_->Close();
  output_->Close();
}

void IPFIXStreamingAdaptor::Work() {
  const std::stop_token stop = stop_.get_token();
  while (std::optional<dataWithSampleRatio> item = work_->Receive(stop)) {
    DecodeAndSend(*item);
    {
      std::lock_guard lock(in_flight_mu_);
      --in_flight_;
    }
    in_flight_cv_.notify_all();
  }
}

void IPFIXStreamingAdaptor::DecodeAndSend(dataWithSampleRatio& item) {
  Group group = pool_->Get();
  if (!DecodeInto(*adaptor_, item, *group)) return;
  output_->Send(std::move(group), stop_.get_token());
}

bool IPFIXStreamingAdaptor::WaitForInFlightBelow(int limit) {
  std::unique_lock lock(in_flight_mu_);
  // When stopped, this returns whatever the condition says at that moment.
  return in_flight_cv_.wait(lock, stop_.get_token(), [&] { return in_flight_ < limit; });
}

void IPFIXStreamingAdaptor::Wait() {
  StopHelpers();
  // The dispatcher goes first because it closes work_, which is what lets the workers' Receive
  // end.
  if (dispatcher_.joinable()) dispatcher_.join();
  for (std::jthread& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void IPFIXStreamingAdaptor::Stop() {
  stop_.request_stop();
  StopHelpers();
  if (dispatcher_.joinable()) dispatcher_.join();
  for (std::jthread& w : workers_) {
    if (w.joinable()) w.join();
  }
}

// ---- constructors ----

std::unique_ptr<StreamingDecoder> NewStreamingFlowAdaptor(std::shared_ptr<FlowAdaptor> adaptor,
                                                          std::shared_ptr<GroupPool> pool,
                                                          bool concurrent) {
  return std::make_unique<StreamingFlowAdaptor>(std::move(adaptor), std::move(pool), concurrent);
}

std::unique_ptr<StreamingDecoder> NewIPFIXStreamingAdaptor(
    std::shared_ptr<FlowAdaptor> adaptor, std::shared_ptr<const netflow::session::Session> session,
    int n, const kit::v1::logger::Logger& log, std::shared_ptr<GroupPool> pool) {
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1. The
  // constructor would turn 0 into a single task, so the default is worked out here.
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::make_unique<IPFIXStreamingAdaptor>(std::move(adaptor), std::move(session), n, log,
                                                 std::move(pool));
}

}  // namespace zyproxy_client
