// The kiv5 way on the client library: one KivClient per session, requests pipelined up to the
// session's depth, replies received in order. The first reply of each workload on a session is
// decoded in full and its row count checked, so a wrong or malformed reply fails the run instead
// of being timed; the rest are checked by their tag only, to keep the client's own work small.
#include <deque>
#include <set>

#include "bench/kiv_server.h"
#include "bench/kiv_way.h"
#include "client/kiv_client.h"

namespace kivbench {

namespace {

// Rows a read must return: a point read one, a range and the view their full size.
int ExpectedRows(Workload w) {
  switch (w) {
    case Workload::kPoint:
      return 1;
    case Workload::kRange:
      return kRangeRows;
    case Workload::kStored:
      return kViewRows;
    default:
      return -1;
  }
}

class KivSession : public Session {
 public:
  KivSession(std::int64_t rows, const kiv::client::Security& security)
      : rows_(rows), client_(30000, 1u << 30, security) {}

  bool Connect(int port, std::string* error) {
    kiv::client::CallError e;
    if (!client_.Connect("127.0.0.1", static_cast<std::uint16_t>(port), &e)) {
      *error = e.text;
      return false;
    }
    return true;
  }

  bool Send(const Op& op, std::string* error) override {
    kiv::client::CallError e;
    const bool ok = op.workload == Workload::kInfo
                        ? client_.SendInfo(nullptr, &e)
                        : client_.SendQuery(ServerRequestText(op, rows_),
                                            kiv::client::UserField::None(), nullptr, &e);
    if (!ok) {
      *error = e.text;
      return false;
    }
    pending_.push_back(op.workload);
    return true;
  }

  bool Receive(Reply* reply, std::string* error) override {
    if (pending_.empty()) {
      *error = "nothing was sent";
      return false;
    }
    const Workload w = pending_.front();
    pending_.pop_front();
    kiv::client::ReplyFrame frame;
    kiv::client::CallError e;
    if (!client_.Receive(&frame, &e)) {
      *error = e.text;
      return false;
    }
    reply->bytes = frame.payload.size() + kiv::net::kHeaderSize;
    if (frame.IsTransportError()) {
      reply->ok = false;
      reply->error = "transport error frame";
      return true;
    }
    if (checked_.insert(w).second) return Check(w, std::move(frame), reply, error);
    // Database replies: length, then the tag "S" or "E".
    if (w != Workload::kInfo && (frame.payload.size() < 5 || frame.payload[4] != 'S')) {
      reply->ok = false;
      reply->error = frame.payload.size() > 5
                         ? std::string(frame.payload.begin() + 5, frame.payload.end())
                         : "short reply";
    }
    return true;
  }

 private:
  // Decodes one reply in full; a reply that does not decode or has the wrong shape ends the
  // session (the figures would be of the wrong work).
  bool Check(Workload w, kiv::client::ReplyFrame frame, Reply* reply, std::string* error) {
    kiv::client::Result result;
    kiv::client::CallError e;
    if (!kiv::client::KivClient::Decode(std::move(frame), &result, &e)) {
      *error = std::string(WorkloadName(w)) + ": reply does not decode: " + e.text;
      return false;
    }
    if (w == Workload::kInfo) return true;
    if (const auto* err = std::get_if<kiv::client::ErrorReply>(&result.reply)) {
      reply->ok = false;
      reply->error = err->text;
      return true;
    }
    const int want = ExpectedRows(w);
    const auto* table = std::get_if<kiv::client::Table>(&result.reply);
    if (want >= 0) {
      if (table == nullptr || static_cast<int>(table->rows.size()) != want) {
        *error = std::string(WorkloadName(w)) + ": expected a table of " + std::to_string(want) +
                 " rows";
        return false;
      }
    } else {
      const auto* msg = std::get_if<kiv::client::Message>(&result.reply);
      // A server with [Replies] RowsChanged=1 adds the rows changed on a second line.
      if (msg == nullptr || kiv::client::SplitMessageText(msg->text).text != "All Ok") {
        *error = std::string(WorkloadName(w)) + ": expected \"All Ok\"";
        return false;
      }
    }
    return true;
  }

  std::int64_t rows_;
  kiv::client::KivClient client_;
  std::deque<Workload> pending_;
  std::set<Workload> checked_;
};

class KivWay : public Way {
 public:
  KivWay(std::unique_ptr<KivServer> server, const KivServerSettings& s)
      : server_(std::move(server)), s_(s) {}
  std::string Name() const override { return s_.name; }
  bool Supports(Workload) const override { return true; }
  long ResidentKb() const override { return server_->ResidentKb(); }
  double CpuSeconds() const override {
    double sum = 0;
    for (pid_t p : server_->Pids()) sum += ProcessCpuSeconds(p);
    return sum;
  }
  std::unique_ptr<Session> Connect(std::string* error) override {
    kiv::client::Security security;
    security.tls = s_.tls;
    security.ca_file = server_->certificate();
    auto s = std::make_unique<KivSession>(s_.rows, security);
    if (!s->Connect(server_->port(), error)) return nullptr;
    return s;
  }

 private:
  std::unique_ptr<KivServer> server_;
  KivServerSettings s_;
};

}  // namespace

std::unique_ptr<Way> MakeKivWay(const KivServerSettings& settings, std::string* error) {
  auto server = std::make_unique<KivServer>();
  if (!server->Start(settings, error)) return nullptr;
  return std::make_unique<KivWay>(std::move(server), settings);
}

}  // namespace kivbench
