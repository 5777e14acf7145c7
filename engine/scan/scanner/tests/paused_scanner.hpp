#pragma once
// A scanner handle for tests of what asks the scanner to pause: every channel but the pause
// leads nowhere, and the pause goes to the sender the test holds the other end of.

#include <memory>
#include <utility>

#include "engine/scan/scanner/scanner.hpp"

namespace tavo::engine::scan::scanner::testing {

inline std::shared_ptr<Scanner> scanner_with_pause(
    base::mpsc::Sender<std::shared_ptr<PauseBarrier>> pause) {
    return std::make_shared<Scanner>(
        ScannerChannels{{},
                        base::mpsc::unbounded<ProjectScanRequest>().first,
                        base::mpsc::bounded<WatchCmd>(1).first,
                        base::watch::channel(ScanOrder{}).first,
                        std::move(pause),
                        std::make_shared<MountedDrives>(),
                        base::broadcast::channel<DriveEvent>(8).first});
}

}  // namespace tavo::engine::scan::scanner::testing
