/*
 * Holds one signed-in session in memory and hands out the pieces a request to the account service
 * needs. The session fields and the renewal callback share one mutex, which each method takes for
 * itself, so none of them may be called while it is held. Request code goes through
 * account_request_credentials, which copies the pieces out and gives nothing unless every check
 * passes, the address check included.
 */
#include "desktop/services/account_state.hpp"

#include <sodium.h>

#include <utility>

#include "base/utf8.hpp"
#include "desktop/core/unicode.hpp"

#ifndef TAVO_ACCOUNT_SERVICE_URL
#define TAVO_ACCOUNT_SERVICE_URL ""
#endif

namespace tavo::desktop {

namespace {

// Overwrites a secret before its memory is given back.
void wipe(std::optional<std::string>& secret) {
    // Unlike a plain memset before a free, sodium_memzero is not optimised away.
    if (secret && !secret->empty()) sodium_memzero(secret->data(), secret->size());
    secret.reset();
}

}  // namespace

std::string account_service_base_url() { return TAVO_ACCOUNT_SERVICE_URL; }

bool is_trusted_account_url(std::string_view url) {
    if (url.empty() || url.back() == '/') return false;
    // The cast matters where char is signed: bytes above 0x7F would be negative there and be
    // refused as control characters.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\' || c == '?' || c == '#')
            return false;
    std::string_view rest;
    bool https = false;
    if (starts_with_ascii_icase(url, "https://")) {
        rest = url.substr(8);
        https = true;
    } else if (starts_with_ascii_icase(url, "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    // With no slash, find gives npos and the whole rest is the authority. An '@' after the first
    // slash is part of the path and passes.
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    if (https) return true;
    // Plain http only to this machine itself.
    std::string_view host = authority;
    // An IPv6 literal has colons of its own, so the port is split off after the bracket:
    // "[::1]:8080" leaves "[::1]", where cutting at the first colon would leave "[".
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return false;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

AccountState::AccountState(std::string base_url) : m_base_url(std::move(base_url)) {}

AccountState::~AccountState() { wipe(m_access_token); }

void AccountState::set_session(std::optional<std::string> device_key_hash,
                               std::optional<std::string> access_token) {
    std::lock_guard lock(m_mutex);
    // Wiped before the assignment below, which could otherwise free or reuse the old buffer with
    // the token still in it.
    wipe(m_access_token);
    m_signed_in = true;
    m_device_key_hash = std::move(device_key_hash);
    m_access_token = std::move(access_token);
}

void AccountState::replace_access_token(std::optional<std::string> access_token) {
    std::lock_guard lock(m_mutex);
    wipe(m_access_token);
    m_access_token = std::move(access_token);
}

void AccountState::sign_out() {
    std::lock_guard lock(m_mutex);
    wipe(m_access_token);
    m_signed_in = false;
    m_device_key_hash.reset();
}

void AccountState::set_renewal(Renewal renewal) {
    std::lock_guard lock(m_mutex);
    m_renewal = std::move(renewal);
}

bool AccountState::signed_in() const {
    std::lock_guard lock(m_mutex);
    return m_signed_in;
}

std::optional<std::string> AccountState::device_key_hash() const {
    std::lock_guard lock(m_mutex);
    return m_device_key_hash;
}

std::optional<std::string> AccountState::access_token() const {
    std::lock_guard lock(m_mutex);
    return m_access_token;
}

bool AccountState::renew_session() {
    Renewal renewal;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that the call happens after the lock is released; std::mutex is not recursive,
        // and a callback using set_session or signed_in would otherwise deadlock.
        renewal = m_renewal;
    }
    // The renewal runs without the lock: it sets the new session itself.
    if (renewal) return renewal(*this) && signed_in();
    return signed_in();
}

std::optional<AccountRequestCredentials> account_request_credentials(const AccountState& state) {
    if (!state.signed_in()) return std::nullopt;
    auto hash = state.device_key_hash();
    if (!hash) return std::nullopt;
    auto token = state.access_token();
    if (!token) return std::nullopt;
    if (base::trim_unicode_white_space(*token).empty()) return std::nullopt;
    if (!is_trusted_account_url(state.base_url())) return std::nullopt;
    return AccountRequestCredentials{state.base_url(), std::move(*hash), std::move(*token)};
}

}  // namespace tavo::desktop
