// The loopback way on the client library: the kiv5 way's client (KivClient, its framing, its
// socket options and its waits), talking to the echo peer instead of a server. A request is the
// point read's request frame; the peer answers at once with a frame of the point read's reply
// size. The first reply of a session is checked for its type and size, so that the figures are
// of the intended round trip.
#include <deque>

#include "bench/echo_peer.h"
#include "bench/kiv_way.h"
#include "client/kiv_client.h"

namespace kivbench {

namespace {

class LoopbackSession : public Session {
 public:
  LoopbackSession(std::int64_t rows, std::size_t reply_bytes)
      : rows_(rows), reply_bytes_(reply_bytes), client_(30000) {}

  bool Connect(int port, std::string* error) {
    kiv::client::CallError e;
    if (!client_.Connect("127.0.0.1", static_cast<std::uint16_t>(port), &e)) {
      *error = e.text;
      return false;
    }
    return true;
  }

  bool Send(const Op& op, std::string* error) override {
    // Always the point read's request as the kiv5 way sends it (the bare text), whatever the op:
    // the way runs the point workload only.
    kiv::client::CallError e;
    if (!client_.SendQuery(ServerRequestText({Workload::kPoint, op.key}, rows_),
                           kiv::client::UserField::None(), nullptr, &e)) {
      *error = e.text;
      return false;
    }
    return true;
  }

  bool Receive(Reply* reply, std::string* error) override {
    kiv::client::ReplyFrame frame;
    kiv::client::CallError e;
    if (!client_.Receive(&frame, &e)) {
      *error = e.text;
      return false;
    }
    reply->bytes = frame.payload.size() + kiv::net::kHeaderSize;
    if (!checked_) {
      checked_ = true;
      if (frame.type != kiv::net::kTypeQuery || frame.payload.size() != reply_bytes_) {
        *error = "the echo peer answered with type " + std::to_string(frame.type) + " and " +
                 std::to_string(frame.payload.size()) + " bytes";
        return false;
      }
    }
    return true;
  }

 private:
  std::int64_t rows_;
  std::size_t reply_bytes_;
  kiv::client::KivClient client_;
  bool checked_ = false;
};

class LoopbackWay : public Way {
 public:
  LoopbackWay(std::unique_ptr<EchoPeer> peer, const LoopbackSettings& s)
      : peer_(std::move(peer)), s_(s) {}
  std::string Name() const override { return "loopback"; }
  bool Supports(Workload w) const override { return w == Workload::kPoint; }
  long ResidentKb() const override { return VmRssKb(peer_->pid()); }
  double CpuSeconds() const override { return ProcessCpuSeconds(peer_->pid()); }
  std::unique_ptr<Session> Connect(std::string* error) override {
    auto s = std::make_unique<LoopbackSession>(s_.rows, s_.reply_bytes);
    if (!s->Connect(peer_->port(), error)) return nullptr;
    return s;
  }

 private:
  std::unique_ptr<EchoPeer> peer_;
  LoopbackSettings s_;
};

}  // namespace

std::unique_ptr<Way> MakeLoopbackWay(const LoopbackSettings& settings, std::string* error) {
  auto peer = std::make_unique<EchoPeer>();
  if (!peer->Start(settings.program, settings.temp_base, settings.reply_bytes, error)) {
    return nullptr;
  }
  return std::make_unique<LoopbackWay>(std::move(peer), settings);
}

}  // namespace kivbench
