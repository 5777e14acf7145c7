#include "zivivuzev/plugin_installer.hpp"

namespace tavo::zivivuzev {

base::Result<void> write_plugin_settings(std::uint16_t /*port*/) {
    return base::Error(
        "Lightroom Classic is not available on Linux; the plug-in was not installed");
}

}  // namespace tavo::zivivuzev
