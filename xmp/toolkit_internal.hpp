#pragma once
// Private helpers over the Exempi C interface; only this component's sources include it.

#include <exempi/xmp.h>
#include <exempi/xmperrors.h>

#include <string>
#include <string_view>

namespace tavo::xmp::detail {

// Initialises the toolkit once per process, without registering namespaces.
void init_core();

// Owns one toolkit string.
class ToolkitString {
  public:
    ToolkitString() : s_(xmp_string_new()) {}
    ~ToolkitString() { xmp_string_free(s_); }
    ToolkitString(const ToolkitString&) = delete;
    ToolkitString& operator=(const ToolkitString&) = delete;

    XmpStringPtr get() const { return s_; }
    std::string str() const { return std::string(xmp_string_cstr(s_), xmp_string_len(s_)); }
    std::string_view view() const { return {xmp_string_cstr(s_), xmp_string_len(s_)}; }

  private:
    XmpStringPtr s_;
};

}  // namespace tavo::xmp::detail
