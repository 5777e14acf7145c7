// Fuzz target: any bytes as the body of the edit-inference request. Reading must end with a
// form or an error that says what was wrong, and an accepted form written out again in the
// request's JSON form reads back to the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/filters/inference_form.hpp"
#include "engine/http/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = http::read_plain_json(text);
    if (!value.ok()) {
        if (value.error().message().empty()) std::abort();
        return 0;
    }
    const auto form = filters::EditInferenceForm::from_json(*value);
    if (!form.ok()) {
        if (form.error().message().empty()) std::abort();
        return 0;
    }
    const auto written = operators::edit::inference_inputs_json(form->parameters);
    std::string again;
    try {
        again = written.dump();
    } catch (const std::exception&) {
        return 0;  // a path that is not UTF-8 has no JSON text
    }
    const auto reparsed = http::read_plain_json(again);
    if (!reparsed.ok()) std::abort();
    const auto reread = filters::EditInferenceForm::from_json(*reparsed);
    if (!reread.ok()) std::abort();
    if (operators::edit::inference_inputs_json(reread->parameters) != written) std::abort();
    return 0;
}
