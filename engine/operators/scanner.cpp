/*
 * Holds the scanner's inputs and both ends of an unbounded message channel. Callers post through
 * the sender from const methods, while the task that serves them takes the receiver out once.
 */
#include "engine/operators/scanner.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace tavo::engine::operators {

Scanner::Scanner(ScannerInputs inputs) : inputs_(std::move(inputs)) {
    auto [tx, rx] = base::mpsc::unbounded<ScannerMessage>();
    messages_ = std::move(tx);
    messages_rx_.emplace(std::move(rx));
}

std::shared_ptr<Scanner> Scanner::start(ScannerInputs inputs) {
    return std::make_shared<Scanner>(std::move(inputs));
}

void Scanner::unwatch_project(const base::Uuid& project_id) const {
    if (messages_.try_send(UnwatchProject{project_id}) != base::SendStatus::Sent) {
        TAVO_WARN("tavo_revera_engin::scan", "Failed to unwatch project: {}",
                  fmt::format("the scanner has stopped (project {})", project_id.to_hyphenated()));
    }
}

std::optional<base::mpsc::Receiver<ScannerMessage>> Scanner::take_messages() {
    // Moving from an optional leaves it engaged, so the reset is what makes a second call return
    // none.
    auto rx = std::move(messages_rx_);
    messages_rx_.reset();
    return rx;
}

}  // namespace tavo::engine::operators
