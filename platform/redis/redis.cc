/*
 * Sends batches of commands over one hiredis connection and copies the replies into plain values.
 * Pipeline takes the lock, connects if no context is open, queues the commands, then reads one
 * reply for each in the same order. A failure while queueing or reading frees the context, so the
 * next call connects afresh. Close sets a flag under the same lock, after which Pipeline refuses
 * to run.
 */
#include "platform/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

namespace platform::redis {
namespace {

// Splits milliseconds into whole seconds and microseconds: 1500 ms gives 1 s and 500000 us.
timeval Tv(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Makes a deep copy, recursing into arrays, so the caller can free `r` afterwards. Strings are
// copied by length and may contain zero bytes.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      // Nil replies end up here, as does any type without a case above.
      out.kind = Reply::kNil;
  }
  return out;
}

}  // namespace

Client::Client(std::string host, int port, std::chrono::milliseconds connect_timeout)
    : host_(std::move(host)), port_(port), connect_timeout_(connect_timeout) {}

Client::~Client() { (void)Close(); }

// The caller holds mu_. An open context is kept; a failed attempt leaves ctx_ null, so the next
// call tries again.
Status Client::ConnectLocked(std::chrono::milliseconds timeout) {
  if (ctx_ != nullptr) return Ok();
  redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, Tv(connect_timeout_));
  if (c == nullptr) return Fail("redis connect: out of memory");
  if (c->err != 0) {
    // The text lives inside the context, so it is copied before the context is freed.
    std::string err = c->errstr;
    redisFree(c);
    return Fail("redis connect " + host_ + ":" + std::to_string(port_) + ": " + err);
  }
  redisSetTimeout(c, Tv(timeout));
  ctx_ = c;
  return Ok();
}

Result<std::vector<Reply>> Client::Pipeline(const std::vector<Command>& commands,
                                            std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("redis: client is closed");
  if (auto st = ConnectLocked(timeout); !st) return Fail(st.error());
  auto* c = static_cast<redisContext*>(ctx_);
  // A reused connection still has the timeout of the previous call.
  redisSetTimeout(c, Tv(timeout));
  // Dropping the connection also discards replies still on their way, which the next call would
  // otherwise take for its own.
  auto drop = [&](const std::string& what) -> Result<std::vector<Reply>> {
    std::string err = what + ": " + (c->err != 0 ? c->errstr : "connection lost");
    redisFree(c);
    ctx_ = nullptr;
    return Fail("redis " + err);
  };
  for (const Command& cmd : commands) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // This only adds the command to the output buffer; the first redisGetReply below sends it.
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      return drop("append");
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) return drop("reply");
    auto* r = static_cast<redisReply*>(raw);
    // An error reported by the store is kept as a kError reply and does not end the loop.
    replies.push_back(Convert(r));
    freeReplyObject(r);
  }
  return replies;
}

// Waits for a running Pipeline to finish, as both take mu_. A second call finds no context and
// does nothing more.
Status Client::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (ctx_ != nullptr) {
    redisFree(static_cast<redisContext*>(ctx_));
    ctx_ = nullptr;
  }
  return Ok();
}

}  // namespace platform::redis
