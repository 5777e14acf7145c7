#pragma once
// Reading plain JSON request forms. A form is an object whose keys come in any order (unknown
// ones skipped) or, for most forms, the array of its values in declaration order. The error
// texts are what clients show to the user, so every form builds them here and nowhere else.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"
#include "data/form_errors.hpp"
#include "engine/http/jsonapi.hpp"

namespace tavo::engine::http::plain {

// The failure texts, worded as the cloud records' reader words them.
using data::form::describe;
using data::form::duplicate_field;
using data::form::invalid_length;
using data::form::invalid_type;
using data::form::invalid_value;
using data::form::missing_field;
using data::form::unknown_variant;

// The fields of one struct, taken from its object or its array form.
class Fields {
  public:
    // `required_elements` is how many leading elements the array form must hold; the array
    // form is refused altogether when it is 0 and `array_form` is false.
    struct Shape {
        std::string_view name;  // "BulkFetchLrcatContainerIdsParameters"
        std::span<const std::string_view> fields;
        std::size_t required_elements = 0;
        bool array_form = true;
    };
    static base::Result<Fields> open(const Json& value, const Shape& shape);

    // The value of field `index`, or null when it is absent.
    [[nodiscard]] const Json* get(std::size_t index) const;
    // As get(), null values included; a missing field fails with "missing field `{}`".
    [[nodiscard]] base::Result<const Json*> required(std::size_t index) const;

  private:
    Shape shape_;
    std::vector<const Json*> values_;
};

base::Result<std::string> read_string(const Json& value);
base::Result<bool> read_bool(const Json& value);
// Integers only: a fraction or an exponent is an invalid type, a value outside the signed
// 64-bit range an invalid value.
base::Result<std::int64_t> read_i64(const Json& value);
base::Result<std::vector<std::int64_t>> read_i64_list(const Json& value);
// The same for unsigned values: a negative or too large integer is an invalid value.
base::Result<std::uint32_t> read_u32(const Json& value);
base::Result<std::uint64_t> read_u64(const Json& value);
base::Result<std::vector<std::string>> read_string_list(const Json& value);
// Any of the four UUID text forms, in either case.
base::Result<base::Uuid> read_uuid(const Json& value);
// A path the request names: a string that passes the engine's one check for request paths,
// or the failure naming `field` and the reason ("`lrcat_path` is not an absolute path").
base::Result<base::RequestPath> read_path(const Json& value, std::string_view field);
// A list of them; a failure names the element ("`lrcat_paths[2]` ...").
base::Result<std::vector<base::RequestPath>> read_path_list(const Json& value,
                                                            std::string_view field);

}  // namespace tavo::engine::http::plain
