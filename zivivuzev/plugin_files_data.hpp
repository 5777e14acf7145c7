#pragma once
// The table that the build generates from the plug-in's compiled modules and picture.

#include <cstddef>

namespace tavo::zivivuzev::detail {

struct EmbeddedFile {
    const char* name;
    const unsigned char* bytes;
    std::size_t size;
};

extern const EmbeddedFile kEmbeddedPluginFiles[];
extern const std::size_t kEmbeddedPluginFileCount;

}  // namespace tavo::zivivuzev::detail
