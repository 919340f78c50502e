// The kiv5 and loopback ways when kivbench is built without the client library (client/ absent):
// the ways report themselves unavailable, and the other ways run as usual.
#include "bench/kiv_way.h"

#include "bench/kiv_server.h"

namespace kivbench {

std::unique_ptr<Way> MakeKivWay(const KivServerSettings&, std::string* error) {
  *error = "kivbench was built without the client library";
  return nullptr;
}

std::unique_ptr<Way> MakeLoopbackWay(const LoopbackSettings&, std::string* error) {
  *error = "kivbench was built without the client library";
  return nullptr;
}

}  // namespace kivbench
