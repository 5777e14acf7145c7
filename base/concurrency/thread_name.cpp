#include "base/concurrency/thread_name.hpp"

#include <pthread.h>

#include "base/concurrency/signal_stack.hpp"
#include "base/log.hpp"

namespace tavo::base {

namespace {
constexpr std::size_t kOsNameLimit = 15;  // 16 bytes with the terminating NUL
}

std::string os_thread_name_for(std::string_view name) {
    if (name.size() <= kOsNameLimit) return std::string(name);
    std::size_t cut = kOsNameLimit;
    // Back up over UTF-8 continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void name_current_thread(std::string_view name) {
    ensure_signal_stack();
    auto os_name = os_thread_name_for(name);
    pthread_setname_np(pthread_self(), os_name.c_str());
    log::set_thread_name(std::string(name));
}

std::string current_os_thread_name() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace tavo::base
