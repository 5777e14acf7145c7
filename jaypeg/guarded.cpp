#include "jaypeg/guarded.hpp"

#include <cstring>
#include <string>

namespace tavo::jaypeg::detail {
namespace {

thread_local void* t_jump_target = nullptr;
thread_local std::optional<FatalError> t_last_error;

// The library's text is usually ASCII, but a message can quote bytes from the file
// (marker names, comments): keep valid UTF-8 and replace anything else with U+FFFD.
std::string to_utf8_lossy(const char* text, std::size_t len) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(len);
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (i < len) {
        unsigned char c = s[i];
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= n && i + j < len && (s[i + j] & 0xC0) == 0x80; ++j) {
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        const bool complete = j == n + 1;
        const bool overlong =
            (n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
        const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
        if (complete && !overlong && !invalid) {
            out.append(text + i, n + 1);
            i += n + 1;
        } else {
            out += kReplacement;
            i += j;  // skip the lead byte and the continuation bytes that belonged to it
        }
    }
    return out;
}

FatalError describe_failure(j_common_ptr cinfo) {
    jpeg_error_mgr* err = cinfo->err;
    FatalError failure;
    failure.code = err->msg_code;
    if (err->format_message != nullptr) {
        char buffer[JMSG_LENGTH_MAX];
        std::memset(buffer, 0, sizeof buffer);
        err->format_message(cinfo, buffer);
        failure.message = to_utf8_lossy(buffer, strnlen(buffer, sizeof buffer));
    } else {
        failure.message = "code " + std::to_string(err->msg_code);
    }
    return failure;
}

}  // namespace

void** jump_target_slot() { return &t_jump_target; }

std::optional<FatalError> take_last_error() {
    std::optional<FatalError> taken = std::move(t_last_error);
    t_last_error.reset();
    return taken;
}

bool has_last_error() { return t_last_error.has_value(); }

std::unique_ptr<jpeg_error_mgr> make_error_manager() {
    auto mgr = std::make_unique<jpeg_error_mgr>();
    jpeg_std_error(mgr.get());
    mgr->error_exit = jaypeg_guarded_error_exit;
    return mgr;
}

}  // namespace tavo::jaypeg::detail

// Runs on the failing call's stack, below the guard; everything it builds is destroyed
// before it returns, and the jump happens afterwards in C.
extern "C" void* jaypeg_record_failure(j_common_ptr cinfo) {
    using namespace tavo::jaypeg::detail;
    try {
        t_last_error = describe_failure(cinfo);
    } catch (...) {
        t_last_error.reset();  // out of memory: the guarded call reports a generic failure
    }
    return t_jump_target;
}
