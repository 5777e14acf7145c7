/*
 * Tells whether the system is recent enough for the program models, locks an in-place model for
 * use, and loads such a model from its bytes through a temporary file into an opened module. Once
 * the bytes are read, each failing step reports the caller's wording for it.
 */
#include "ml/program_hosts.hpp"

#include "capabilities/platform.hpp"
#include "ml/onnx_model_slot.hpp"

namespace tavo::ml::program {

bool os_floor_met_by_system() {
    using capabilities::PlatformRequirements;
    if (capabilities::platform_requirements_for_build() == PlatformRequirements::MetByBuild) {
        return true;
    }
    return capabilities::PlatformInfo::current().os_version() >= capabilities::OsVersion{14, 0};
}

base::Result<std::unique_ptr<InPlaceProgram::Guard>> InPlaceProgram::lock() {
    auto guard = std::make_unique<Guard>(*this);
    // Read only once the guard holds the mutex: a failing holder sets the flag before its mutex is
    // released, so a thread that was waiting sees it.
    if (poisoned_.load()) return base::Error(kPoisonedLock);  // the guard unlocks
    return guard;
}

base::Result<std::unique_ptr<InPlaceProgram>> load_in_place_program(
    const AiModel& model, const ModelDirs& dirs, const ProgramHostOptions& options,
    const InPlaceWords& words) {
    TAVO_TRY(auto bytes, load_model_bytes(model, dirs));
    if (!words.os_too_old.empty() && !options.os_floor_met) return base::Error(words.os_too_old);
    if (bytes.empty()) return base::Error(words.empty);
    init_program_runtime_once();
    auto file = ProgramTempFile::create();
    if (!file.ok()) return std::move(file).error().context(words.tempfile);
    if (auto written = file->write_all(bytes); !written.ok()) {
        return std::move(written).error().context(words.write);
    }
    auto module = options.open_module(file->path());
    const ProgramError loaded = module->load(Verification::Minimal);
    if (loaded != ProgramError::Ok) {
        return base::Error(fmt::format(fmt::runtime(words.load), name(loaded)));
    }
    // The file moves in with the module and is kept as long as the program.
    return std::make_unique<InPlaceProgram>(std::move(module), std::move(*file));
}

}  // namespace tavo::ml::program
