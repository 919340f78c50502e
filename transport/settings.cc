/*
 * Fills the transport's settings from an ini file and then lets two environment variables override
 * the port and the port-reuse switch. Read starts from the default values of a new Settings,
 * forces the numeric limits into their ranges and resolves relative paths against a base
 * directory. ApplyEnvironment changes the object in place, so it has to run on the result of Read.
 */
#include "transport/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/sys.h"

namespace kiv::net {

namespace {

std::uint32_t Bounded(const kiv::IniFile& ini, const char* section, const char* key,
                      std::uint32_t def, std::int64_t lo, std::int64_t hi) {
  // Out-of-range values are moved to the nearest bound without a report: Threads=40 gives 16.
  // Clamping happens in signed 64 bits, before the cast, so -5 becomes the lower bound and not a
  // huge unsigned number.
  std::int64_t v = ini.ReadInteger(section, key, static_cast<std::int32_t>(def));
  return static_cast<std::uint32_t>(std::clamp(v, lo, hi));
}

// A time limit of section Limits given in whole seconds (0 .. hi), kept in milliseconds.
std::uint32_t Seconds(const kiv::IniFile& ini, const char* key, std::uint32_t def_ms,
                      std::int64_t hi) {
  // The default loses any part of a second: 2500 ms would come back as 2000. The product must fit
  // 32 bits, so `hi` may not exceed 4294967.
  return Bounded(ini, "Limits", key, def_ms / 1000, 0, hi) * 1000u;
}

// Nothing is put between the two parts, so `base_dir` must end with "/". An empty name stays empty
// and does not turn into the directory itself.
std::string Resolve(const std::string& name, const std::string& base_dir) {
  if (name.empty() || name[0] == '/') return name;
  return base_dir + name;
}

}  // namespace

Settings Settings::Read(const kiv::IniFile& ini, const std::string& base_dir) {
  Settings s;
  s.address = ini.ReadString("Listen", "Address", s.address);
  s.port = ini.ReadInteger("Listen", "Port", s.port);
  s.port_file = Resolve(ini.ReadString("Listen", "PortFile", ""), base_dir);
  s.allow = ini.ReadString("Listen", "Allow", s.allow);
  s.reuse_port = ini.ReadBool("Listen", "ReusePort", s.reuse_port);
  s.max_frame = Bounded(ini, "Limits", "MaxFrame", s.max_frame, 16, 64 << 20);
  // A connection's slot number travels as a 16-bit routing word.
  s.max_connections = Bounded(ini, "Limits", "MaxConnections", s.max_connections, 1, 65535);
  s.max_per_address = Bounded(ini, "Limits", "MaxPerAddress", s.max_per_address, 0, 65535);
  s.max_in_flight = Bounded(ini, "Limits", "MaxInFlight", s.max_in_flight, 1, 4096);
  s.max_unsent_bytes =
      Bounded(ini, "Limits", "MaxUnsentBytes", s.max_unsent_bytes, 64 << 10, 1 << 30);
  s.idle_timeout_s = Bounded(ini, "Limits", "IdleTimeout", s.idle_timeout_s, 0, 86400);
  s.first_frame_timeout_ms = Seconds(ini, "FirstFrameTimeout", s.first_frame_timeout_ms, 3600);
  s.frame_timeout_ms = Seconds(ini, "FrameTimeout", s.frame_timeout_ms, 3600);
  s.write_timeout_ms = Seconds(ini, "WriteTimeout", s.write_timeout_ms, 86400);
  s.threads = Bounded(ini, "Limits", "Threads", s.threads, 1, 16);
  s.log_file = Resolve(ini.ReadString("Log", "File", s.log_file), base_dir);
  s.tls_mode = ini.ReadString("TLS", "Mode", "");
  s.tls_certificate = Resolve(ini.ReadString("TLS", "Certificate", ""), base_dir);
  s.tls_key = Resolve(ini.ReadString("TLS", "Key", ""), base_dir);
  s.tls_client_ca = Resolve(ini.ReadString("TLS", "ClientCA", ""), base_dir);
  s.users_file = Resolve(ini.ReadString("Login", "Users", ""), base_dir);
  // Tells a missing key from one that is present, which the text read next cannot do when it is
  // empty.
  s.login_required_set = ini.ValueExists("Login", "Required");
  s.login_required = ini.ReadString("Login", "Required", "");
  s.password_from = ini.ReadString("Login", "PasswordFrom", s.password_from);
  s.certificate_from = ini.ReadString("Login", "CertificateFrom", s.certificate_from);
  s.allow_unprotected = ini.ReadInteger("Listen", "AllowUnprotected", 0) != 0;
  // The lower bound of 1 second means the delay cannot be configured away, unlike the limits read
  // through Seconds, which accept 0.
  s.login_fail_delay_ms =
      Bounded(ini, "Login", "FailDelay", s.login_fail_delay_ms / 1000, 1, 60) * 1000u;
  s.login_fail_delay_max_ms =
      Bounded(ini, "Login", "FailDelayMax", s.login_fail_delay_max_ms / 1000, 1, 600) * 1000u;
  return s;
}

void Settings::ApplyEnvironment() {
  if (const char* reuse = kiv::sys::Api().getenv(kiv::sys::kReusePortVariable); reuse != nullptr) {
    // Only exactly "1" or "0" counts; other text leaves the value from the ini file.
    if (std::strcmp(reuse, "1") == 0) reuse_port = true;
    if (std::strcmp(reuse, "0") == 0) reuse_port = false;
  }
  const char* given = kiv::sys::Api().getenv(kiv::sys::kPortVariable);
  if (given == nullptr || *given == 0) return;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for its own.
  errno = 0;
  const long value = std::strtol(given, &end, 10);
  // Trailing text or a number out of range, such as "8080x" or "70000", is ignored, and both
  // `port` and `port_file` stay as they were.
  if (errno != 0 || *end != 0 || value < 1 || value > 65535) return;
  port = static_cast<std::int32_t>(value);
  port_file.clear();
}

}  // namespace kiv::net
