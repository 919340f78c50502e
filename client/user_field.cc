#include "client/user_field.h"

#include "client/include/kivclient.h"

namespace kiv::client {

const std::string& LoginName() {
  static const std::string name = kiv_login_name();
  return name;
}

bool ServerSeesUserField(const std::uint8_t* payload, std::size_t length) {
  return kiv_payload_has_user_field(payload, length) == 1;
}

bool MakeQueryPayload(std::string_view text, const UserField& user, std::vector<std::uint8_t>* out,
                      std::string* error) {
  std::uint8_t* bytes = nullptr;
  size_t length = 0;
  char* why = nullptr;
  const int status =
      kiv_build_payload(text.data(), text.size(), static_cast<int>(user.kind()), user.name().data(),
                        user.name().size(), &bytes, &length, &why);
  if (status != KIV_OK) {
    *error = why != nullptr ? why : kiv_status_text(status);
    kiv_free(why);
    return false;
  }
  out->assign(bytes, bytes + length);
  kiv_free(bytes);
  return true;
}

}  // namespace kiv::client
