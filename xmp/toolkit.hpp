#pragma once
// The XMP Toolkit as the rest of the system sees it: the namespace URIs every XMP
// reader and writer uses, one-time set-up, and the toolkit's error codes as Errors.

#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace tavo::xmp {

// Namespace URIs. The own namespace URI is shared by every program that reads or
// writes the system's XMP; never change it.
namespace ns {
inline constexpr const char* xmp = "http://ns.adobe.com/xap/1.0/";
inline constexpr const char* exif = "http://ns.adobe.com/exif/1.0/";
inline constexpr const char* aux = "http://ns.adobe.com/exif/1.0/aux/";
inline constexpr const char* tiff = "http://ns.adobe.com/tiff/1.0/";
inline constexpr const char* crs = "http://ns.adobe.com/camera-raw-settings/1.0/";
inline constexpr const char* crss = "http://ns.adobe.com/camera-raw-saved-settings/1.0/";
inline constexpr const char* rdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr const char* tavo_core = "http://ns.tavoraw.com/tavo_core/1.0/";
inline constexpr const char* photomechanic = "http://ns.camerabits.com/photomechanic/1.0/";
inline constexpr const char* xmp_dm = "http://ns.adobe.com/xmp/1.0/DynamicMedia/";
inline constexpr const char* dc = "http://purl.org/dc/elements/1.1/";
}  // namespace ns

// Initialises the toolkit once per process and registers the supported namespaces
// (a failure there is reported by the start-up registration, which meets the same
// registry state). Every operation of this component calls it first.
void ensure_toolkit();

// The toolkit reports errors as codes only; this renders one as an Error.
base::Error toolkit_error(int code);
// The error of the last failed toolkit call on this thread.
base::Error last_toolkit_error();

// True when text is valid UTF-8.
using base::is_valid_utf8;

}  // namespace tavo::xmp
