#pragma once
// Whose sidecar this is. The engine and the desktop both rewrite sidecars, and each keeps
// another program's sidecar aside as "<name>.xmp.bak" before its first rewrite; they must
// agree on what "another program's" means, or the one that writes first takes the backup
// away from the other. Plain text inspection with no XMP library, so the desktop, which
// does not link the engine's toolkit, shares the rule.

#include <optional>
#include <string_view>

namespace tavo::xmp {

// The toolkit names this system's writers give a sidecar: the desktop's own fresh packet,
// and the XMP library the engine writes with.
inline constexpr std::string_view kDesktopToolkit = "Adobe XMP Core 7.0-c000";
inline constexpr std::string_view kEngineToolkitPrefix = "Exempi + XMP Core ";
// The system's own namespace, which only the engine's edit writes put in a sidecar.
inline constexpr std::string_view kOwnNamespace = "http://ns.tavoraw.com/tavo_core/1.0/";

// The x:xmptk value of the packet's x:xmpmeta element, when it has one.
std::optional<std::string_view> packet_toolkit(std::string_view text);

// Whether the packet declares a namespace none of this system's writers uses (an editor's
// history, another viewer's own values): another program has had the file.
bool declares_foreign_namespace(std::string_view text);

// Whether this system's engine or desktop wrote the sidecar and no other program had it.
bool written_by_this_system(std::string_view text);

}  // namespace tavo::xmp
