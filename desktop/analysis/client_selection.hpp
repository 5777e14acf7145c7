#pragma once
// Reading a client's free-text choice of photos (a chat message or an e-mail body mixing
// file names, frame numbers, counts, dates and filler words) into the photo codes the
// client meant: lower-case stems without extension, short frame numbers zero-filled to
// four digits, in order of first appearance and without repeats.

#include <string>
#include <string_view>
#include <vector>

namespace tavo::desktop {

std::vector<std::string> parse_client_selection_text(std::string_view text);

}  // namespace tavo::desktop
