#pragma once
// The camera a photo was taken with, as the scene partitions key it: the body's serial
// number when the file has one, else the model name without its maker and with its
// spacing normalised, so that "Canon EOS R5" and "canon  eos   r5" name one camera.

#include <optional>
#include <string>

namespace tavo::ml::scene {

// The serial trimmed of Unicode white space (letter case kept) when that leaves any text;
// else the trimmed model lowercased, with at most one leading maker ("canon ", "nikon ",
// ...) removed and its words joined by single spaces; else absent. A model that is only a
// maker's name keeps it. Callers that need a text for "absent" supply their own.
std::optional<std::string> camera_key(const std::optional<std::string>& camera_serial,
                                      const std::optional<std::string>& camera_model);

}  // namespace tavo::ml::scene
