// Test programs that run catalog jobs start them in the catalog reader their build made
// (the engine itself finds it beside its own program).

#include "rurerizivo/catalog_child.hpp"

namespace {

[[maybe_unused]] const bool kCatalogReaderNamed =
    (tavo::rurerizivo::set_catalog_child_program(TAVO_CATALOG_READER_BINARY), true);

}  // namespace
