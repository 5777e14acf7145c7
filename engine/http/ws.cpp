/*
 * Holds the part of typed websocket sessions that does not depend on the message types: it sorts
 * received frames into stream items, words the decode and encode errors, and writes the session's
 * log lines. receive_raw_ingress awaits one message and reports a frame, a failure or the end; the
 * templated stream then decodes the frame and comes back here for the error when that fails. Log
 * lines pass through one helper, which gives them the same target and span.
 */
#include "engine/http/ws.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavo::engine::http {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::util::ws";
// Frames are logged cut to this many bytes: they may be large and come from outside.
constexpr std::size_t kLoggedFrameBytes = 512;

std::string_view kind_name(WsMessage::Kind kind) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. The return after the switch covers values outside the enum.
    switch (kind) {
        case WsMessage::Kind::Text:
            return "Text";
        case WsMessage::Kind::Binary:
            return "Binary";
        case WsMessage::Kind::Ping:
            return "Ping";
        case WsMessage::Kind::Pong:
            return "Pong";
        case WsMessage::Kind::Close:
            return "Close";
        case WsMessage::Kind::End:
            return "End";
        case WsMessage::Kind::Error:
            return "Error";
    }
    return "Frame";
}

// Rust-style debug text of a string.
// The first `limit` bytes, not splitting a UTF-8 sequence.
std::string_view cut_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is in range because the text is longer than the limit. With a limit of 512 and a
    // two-byte character at 511 and 512, text[512] is a continuation byte, so the cut moves back
    // to 511 and drops the whole character.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void log_in_span(base::log::Level level, std::string message) {
    if (!base::log::enabled(level, kTarget)) return;
    // Open for this one write only, so no span stays entered while a coroutine is suspended.
    base::log::Span span("handle_ws");
    base::log::write(level, kTarget, std::move(message));
}

}  // namespace

// Throwing is how a value is refused; the stream's decode() catches it. For {} the text is
// "invalid type: object, expected unit".
void from_json(const nlohmann::ordered_json& value, NoIngress&) {
    if (!value.is_null()) {
        throw std::invalid_argument(
            fmt::format("invalid type: {}, expected unit", value.type_name()));
    }
}

// Text is shown quoted and escaped, other kinds as a list of decimal bytes, one to a line. The
// limit counts payload bytes, so the result can be several times longer.
std::string ws_frame_debug(const WsMessage& message) {
    const auto name = kind_name(message.kind);
    if (message.kind == WsMessage::Kind::Text) {
        return fmt::format("{}(\n    {},\n)", name,
                           base::debug_quoted(cut_text(message.payload, kLoggedFrameBytes)));
    }
    const auto bytes = std::string_view(message.payload).substr(0, kLoggedFrameBytes);
    if (bytes.empty()) return fmt::format("{}(\n    [],\n)", name);
    std::string out = fmt::format("{}(\n    [\n", name);
    // fmt prints a char as a character; the cast makes it a number and keeps 0xff at 255.
    for (const char c : bytes) out += fmt::format("        {},\n", static_cast<unsigned char>(c));
    out += "    ],\n)";
    return out;
}

namespace detail {

// Sets at most one member of the result. Both empty means the stream has ended, so the caller has
// to look at `failure` before it takes a missing frame for the end.
boost::asio::awaitable<RawIngress> receive_raw_ingress(WsConnection& connection,
                                                       std::string_view ingress_name) {
    WsMessage message = co_await connection.receive();
    // Checked here as well as in log_in_span, so that the debug text of a frame is not built for
    // nothing.
    if (base::log::enabled(base::log::Level::Trace, kTarget)) {
        const auto shown =
            message.kind == WsMessage::Kind::Error
                ? fmt::format("Some(\n    Err(\n        {},\n    ),\n)",
                              base::debug_quoted(message.error.message()))
            : message.kind == WsMessage::Kind::End
                ? std::string("None")
                : fmt::format("Some(\n    Ok(\n        {},\n    ),\n)", ws_frame_debug(message));
        log_in_span(base::log::Level::Trace, fmt::format("opt_result_msg: {}", shown));
    }
    switch (message.kind) {
        case WsMessage::Kind::End:
            log_in_span(base::log::Level::Info, "received empty message");
            co_return RawIngress{};
        case WsMessage::Kind::Error:
            // A failure is not the end: the caller hands it on as an item and may read again, and
            // the end then comes from a later call.
            co_return RawIngress{
                std::nullopt,
                std::move(message.error)
                    .context(fmt::format("websocket ingress {} receiving error", ingress_name))};
        // Gives the same result as End; only the log line tells the two apart.
        case WsMessage::Kind::Close:
            log_in_span(base::log::Level::Info, "received close message");
            co_return RawIngress{};
        // Ping and pong go on as frames like text and binary, so their payloads are decoded too.
        default:
            co_return RawIngress{std::move(message), std::nullopt};
    }
}

// The decoder's text becomes the cause and the quoted frame part of the message, so a handler that
// returns this error unchanged gets the frame logged.
base::Error ingress_decode_failure(std::string_view ingress_name, const WsMessage& frame,
                                   std::string error) {
    return base::Error(std::move(error))
        .context(fmt::format("websocket deserialization error, got ingress {} message: {}",
                             ingress_name, ws_frame_debug(frame)));
}

// Used when WsOptions::frame_in_errors is false. The length given is that of the whole payload,
// not of a cut one.
base::Error ingress_decode_failure_without_frame(std::string_view ingress_name,
                                                 const WsMessage& frame, std::string error) {
    return base::Error(std::move(error))
        .context(fmt::format("websocket deserialization error, got ingress {} message of {} bytes",
                             ingress_name, frame.payload.size()));
}

base::Error egress_encode_failure(std::string_view egress_name, std::string error) {
    return base::Error(std::move(error))
        .context(fmt::format("error serializing websocket egress {}", egress_name));
}

void log_session_start(std::string_view ingress_name, std::string_view egress_name) {
    log_in_span(base::log::Level::Info,
                fmt::format("starting a new websocket session with ingress {} and egress {}",
                            ingress_name, egress_name));
}

// Logs the outermost message only; causes beneath it are left out.
void log_session_error(const base::Error& error) {
    log_in_span(base::log::Level::Error,
                fmt::format("websocket session error: {}", error.message()));
}

// The session calls this last, after any error line and after the close reason is set, so the line
// marks that the handler is done.
void log_session_end() {
    log_in_span(base::log::Level::Info, "websocket session finished, exiting");
}

void log_no_upgrade_state() {
    log_in_span(base::log::Level::Warn,
                "ws couldn't be upgraded since no upgrade state was present");
}

}  // namespace detail
}  // namespace tavo::engine::http
