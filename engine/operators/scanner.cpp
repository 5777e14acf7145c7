#include "engine/operators/scanner.hpp"

namespace tavo::engine::operators {

std::shared_ptr<Scanner> Scanner::start(ScannerInputs inputs) {
    return std::make_shared<Scanner>(std::move(inputs));
}

}  // namespace tavo::engine::operators
