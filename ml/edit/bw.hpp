#pragma once
// The black-and-white edit model: three regression networks (white balance, exposure,
// and the tone sliders) over the photo squeezed to 384 x 384, and a table of white
// balance shifts that corrects the predicted tint and temperature.

#include <array>
#include <vector>

#include "ml/edit/edit_model.hpp"

namespace tavo::ml {

// Applies when low < tint <= high and low < temperature <= high.
struct ShiftEntry {
    std::array<float, 2> tint_range{};
    std::array<float, 2> temp_range{};
    float tint_shift = 0;
    float temperature_shift = 0;
};

class BwEditModel final : public EditInferenceModel {
  public:
    explicit BwEditModel(std::vector<ShiftEntry> shift_table) : shifts_(std::move(shift_table)) {}

    [[nodiscard]] bool is_colour() const override { return false; }
    // Decode for 1000 pixels, squeeze to 384 x 384; image (normalised), plain_image
    // (bytes / 255). The squeezed image is the one kept beside the input.
    base::Result<EditModelInput> prepare_input(std::vector<std::uint8_t> jpeg,
                                               const ColourFeatures& features) const override;
    base::Result<EditModelOutputs> run(EditSessionSet& sessions,
                                       EditModelInput input) const override;
    base::Result<EditInferenceOutput> decode_output(EditModelOutputs outputs) const override;

    [[nodiscard]] const std::vector<ShiftEntry>& shift_table() const { return shifts_; }

  private:
    std::vector<ShiftEntry> shifts_;
};

}  // namespace tavo::ml
