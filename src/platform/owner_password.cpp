#include "platform/owner_password.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quillmar::platform {
namespace {

// The conversation's state: the password is handed out once; a module that
// asks again, or asks for anything shown while typed, gets no answer.
struct OwnerConversation {
  const SecretString* password;
  bool answered = false;
};

// PAM frees (and Linux-PAM zeroes) the answers it gets; on failure the
// conversation frees its own.
void drop_owner_replies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp == nullptr) continue;
    secure_zero(replies[i].resp, std::strlen(replies[i].resp));
    std::free(replies[i].resp);
  }
  std::free(replies);
}

int converse_owner(int count, const pam_message** messages, pam_response** out, void* data) {
  if (count <= 0 || messages == nullptr || out == nullptr) return PAM_CONV_ERR;
  auto* conversation = static_cast<OwnerConversation*>(data);
  auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        if (conversation->answered) {
          drop_owner_replies(replies, count);
          return PAM_CONV_ERR;
        }
        const SecretString& password = *conversation->password;
        auto* copy = static_cast<char*>(std::malloc(password.size() + 1));
        if (copy == nullptr) {
          drop_owner_replies(replies, count);
          return PAM_BUF_ERR;
        }
        std::memcpy(copy, password.data(), password.size());
        copy[password.size()] = '\0';
        replies[i].resp = copy;
        conversation->answered = true;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        // Nothing to show them on; they need no answer.
        break;
      default:
        // A visible question (such as a user name) is not the login password.
        drop_owner_replies(replies, count);
        return PAM_CONV_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

std::optional<std::string> current_user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

std::optional<std::int64_t> owner_password_error(int pam_status) {
  switch (pam_status) {
    case PAM_SUCCESS:
      return std::nullopt;
    // The person is not confirmed: a wrong password, or an account the
    // system's rules refuse now (expired, a password to change, denied).
    case PAM_AUTH_ERR:
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_PERM_DENIED:
      return -1;
    case PAM_MAXTRIES:
      return -8;
    // The system could not check: broken or missing configuration and
    // modules, no access to the password data, an account PAM does not know,
    // a question we do not answer, and any status not listed here.
    default:
      return -6;
  }
}

std::optional<std::int64_t> check_owner_password(const SecretString& password) {
  // The dialog never sends an empty entry; an empty one must not reach a
  // module that would take it for an account without a password.
  if (password.empty()) return -1;
  const auto user = current_user_name();
  if (!user) return -6;

  OwnerConversation conversation{&password};
  const pam_conv conv{&converse_owner, &conversation};
  pam_handle_t* handle = nullptr;
  int status = ::pam_start(kOwnerPamService, user->c_str(), &conv, &handle);
  if (status != PAM_SUCCESS) {
    if (handle != nullptr) ::pam_end(handle, status);
    return owner_password_error(status);
  }
  // Silent: nothing to show messages on. An account without a password is
  // not confirmed by whatever was typed.
  constexpr int kFlags = PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK;
  status = ::pam_authenticate(handle, kFlags);
  if (status == PAM_SUCCESS) status = ::pam_acct_mgmt(handle, kFlags);
  ::pam_end(handle, status);
  return owner_password_error(status);
}

}  // namespace quillmar::platform
