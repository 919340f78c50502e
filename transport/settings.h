// Settings: what netlnk2.ini says, with a default for every key.
//
//   [Listen]  Address (127.0.0.1), Port (7405; 0 = any free port), PortFile (none),
//             Allow (127.0.0.0/8, ::1), ReusePort (0)
//   [Limits]  MaxFrame (1048576 payload bytes), MaxConnections (4096), MaxPerAddress (64; 0 =
//             no limit), MaxInFlight (64 per connection), MaxUnsentBytes (8388608 per
//             connection), IdleTimeout (300 seconds; 0 = never), FirstFrameTimeout (10),
//             FrameTimeout (10), WriteTimeout (30; these three in seconds, 0 = never),
//             Threads (2)
//   [Log]     File (netlnk2.log; empty = no log)
//   [TLS]     Mode (off, optional, required; default off on a loopback Address, required on any
//             other), Certificate, Key (PEM files), ClientCA (PEM; empty = no client
//             certificates asked for)
//   [Login]   Users (the user list file; empty = none), Required (networks in the Allow style
//             whose clients must log in; default none on a loopback Address, "*" on any other),
//             FailDelay (1 second before a failed login is answered; 1 .. 60), FailDelayMax (30:
//             the most that doubling for repeated failures of one address makes it), PasswordFrom
//             and CertificateFrom (the networks that may log in by password, by certificate;
//             "*" each)
//   [Listen]  AllowUnprotected (0; 1 lets a non-loopback Address go without TLS and login)
// Numbers outside their range are brought to the nearest bound; texts are checked when the
// transport starts (an address or allow entry that does not parse stops the start). The time
// limits are kept in milliseconds so that tests can make them short; the file gives seconds.
// docs/protocol.md lists them for operators. A plain value, read on the thread that starts the
// transport.
#ifndef KIV_TRANSPORT_SETTINGS_H_
#define KIV_TRANSPORT_SETTINGS_H_

#include <cstdint>
#include <string>

#include "shared/ini_file.h"

namespace kiv::net {

inline constexpr std::int32_t kDefaultPort = 7405;

struct Settings {
  std::string address = "127.0.0.1";
  std::int32_t port = kDefaultPort;
  std::string port_file;  // where the bound port is written after listening; empty: nowhere
  std::string allow = "127.0.0.0/8, ::1";
  // SO_REUSEPORT on the listening socket: several server processes of one user listen on the
  // same port and the kernel spreads the connections over them.
  bool reuse_port = false;
  std::uint32_t max_frame = 1u << 20;
  std::uint32_t max_connections = 4096;
  std::uint32_t max_per_address = 64;  // connections from one address (IPv6: one /64); 0 = any
  std::uint32_t max_in_flight = 64;
  std::uint32_t max_unsent_bytes = 8u << 20;  // reply bytes a connection may leave unread
  std::uint32_t idle_timeout_s = 300;
  std::uint32_t first_frame_timeout_ms = 10000;  // from connecting to the first whole frame
  std::uint32_t frame_timeout_ms = 10000;        // from a frame's first byte to its last
  std::uint32_t write_timeout_ms = 30000;        // unsent replies and no byte taken this long
  std::uint32_t threads = 2;
  std::string log_file = "netlnk2.log";

  // TLS and login. tls_mode and login_required are kept as read ("" when absent: the default
  // that follows from the address) and checked when the transport starts.
  std::string tls_mode;
  std::string tls_certificate;
  std::string tls_key;
  std::string tls_client_ca;
  std::string users_file;
  std::string login_required;
  std::string password_from = "*";     // may log in by password
  std::string certificate_from = "*";  // may log in by client certificate
  bool login_required_set = false;
  bool allow_unprotected = false;
  std::uint32_t login_fail_delay_ms = 1000;       // before a failed login is answered
  std::uint32_t login_fail_delay_max_ms = 30000;  // ... at most, for an address failing again

  // Reads every key of `ini` (absent keys keep the defaults above). Relative file names are
  // taken from `base_dir` (with its trailing "/"). Port is kept as read so that the start can
  // refuse a port outside 0..65535.
  static Settings Read(const kiv::IniFile& ini, const std::string& base_dir);

  // What the server process says for itself in its environment, over the file: KIV5_NET_REUSEPORT
  // (1: ReusePort on) and KIV5_NET_PORT (the port a sibling process must share; the port file
  // is then left to the process that chose the port). kiv5 sets them for its worker processes;
  // a value that does not parse is ignored.
  void ApplyEnvironment();
};

}  // namespace kiv::net

#endif  // KIV_TRANSPORT_SETTINGS_H_
