// Fuzz target: any bytes as the time and UUID texts that request bodies, stored rows and
// photo files carry. A time that reads, written in the database's form and in RFC 3339,
// reads back as the same instant; a UUID that reads, written in either of its forms, reads
// back as the same UUID. A path that a request may carry holds no NUL, no ".." and passes
// the check again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/request_path.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const auto form : {TimeForm::Any, TimeForm::Iso, TimeForm::IsoZ}) {
        const auto time = parse_timestamp(text, form);
        if (!time.ok()) {
            if (time.error().message().empty()) std::abort();
            continue;
        }
        const auto db = parse_timestamp(format_db(*time));
        if (!db.ok() || *db != *time) std::abort();
        const auto rfc = parse_timestamp(format_rfc3339(*time, /*use_z=*/true));
        if (!rfc.ok() || *rfc != *time) std::abort();
    }

    if (const auto uuid = Uuid::parse(text); uuid.ok()) {
        const auto simple = Uuid::parse(uuid->to_simple());
        const auto hyphenated = Uuid::parse(uuid->to_hyphenated());
        if (!simple.ok() || !hyphenated.ok() || *simple != *uuid || *hyphenated != *uuid)
            std::abort();
    }
    if (const auto raw = Uuid::from_slice(data, size); raw.ok() && size != Uuid::size())
        std::abort();
    if (auto path = parse_request_path("p", text); path.ok()) {
        if (path->str() != text || path->str().find('\0') != std::string::npos ||
            path->str().find("/../") != std::string::npos ||
            check_request_path(path->str(), nullptr))
            std::abort();
        // Every folder above a checked path is one too, and holds it.
        for (auto up = path->parent(); up; up = up->parent()) {
            if (check_request_path(up->str(), nullptr) || !path->within(*up)) std::abort();
        }
    } else if (path.error().status() != 400) {
        std::abort();
    }
    return 0;
}
