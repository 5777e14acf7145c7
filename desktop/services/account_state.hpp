#pragma once
// The application's account state as the features that talk to the account service see
// it: whether a user is signed in, the device-key hash and the session's access token.
// The desktop has no sign-in of its own yet, so the state starts, and stays, signed out;
// the credentials are then never available and nothing is sent in the user's name.
// Tokens live in memory only: they are never logged, shown or written to disk.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavo::desktop {

// The account service's address: a build setting, empty when the build names none. Only
// https is accepted, and http to this machine itself (127.0.0.1, [::1], localhost).
std::string account_service_base_url();
// True for an address credentials may be sent to (see above); no user name or password in
// it, no query or fragment.
bool is_trusted_account_url(std::string_view url);

struct AccountRequestCredentials {
    std::string base_url;  // no trailing slash
    std::string device_key_hash;
    std::string access_token;
};

class AccountState {
  public:
    // Renews the session; true while the user is still signed in afterwards.
    using Renewal = std::function<bool(AccountState&)>;

    explicit AccountState(std::string base_url = account_service_base_url());
    ~AccountState();
    AccountState(const AccountState&) = delete;
    AccountState& operator=(const AccountState&) = delete;

    // Signs in or replaces the session; a missing hash or token is kept as missing.
    void set_session(std::optional<std::string> device_key_hash,
                     std::optional<std::string> access_token);
    void replace_access_token(std::optional<std::string> access_token);
    void sign_out();
    void set_renewal(Renewal renewal);

    [[nodiscard]] bool signed_in() const;
    [[nodiscard]] std::optional<std::string> device_key_hash() const;
    [[nodiscard]] std::optional<std::string> access_token() const;
    [[nodiscard]] const std::string& base_url() const { return m_base_url; }

    // Asks for a renewed session and reports whether a user is signed in afterwards;
    // without a way to renew, the answer is the state as it stands.
    bool renew_session();

  private:
    const std::string m_base_url;
    mutable std::mutex m_mutex;
    bool m_signed_in = false;
    std::optional<std::string> m_device_key_hash;
    std::optional<std::string> m_access_token;
    Renewal m_renewal;
};

// Fresh copies of the base URL, device-key hash and access token for one request, read
// under the state's lock; none when nobody is signed in, a piece is missing, the token is
// only white space, or the service address is not one credentials may go to.
std::optional<AccountRequestCredentials> account_request_credentials(const AccountState& state);

}  // namespace tavo::desktop
