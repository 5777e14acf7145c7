#pragma once
// Writes JSON:API resource objects straight into a reply's text: the same bytes as the
// document serialiser gives for them, without building a second tree of each resource
// first. For replies of thousands of resources, such as a project's photo listing.

#include <memory>
#include <string>
#include <string_view>

#include "data/jsonapi_resource.hpp"

namespace tavo::engine::handlers {

class ResourceWriter {
  public:
    // Appends to `out`, which must outlive the writer.
    explicit ResourceWriter(std::string& out);
    ~ResourceWriter();
    ResourceWriter(const ResourceWriter&) = delete;
    ResourceWriter& operator=(const ResourceWriter&) = delete;

    // {"type","id","attributes", then "relationships" when there are any, "links" and
    // "meta" when set}, compact, with invalid UTF-8 replaced.
    void resource(const data::Resource& resource);

    // The pieces, for a caller that writes a resource's members itself.
    void raw(std::string_view text);
    // A JSON string, escaped as the serialiser escapes it.
    void string(std::string_view text);
    // Any value, compact, as the serialiser writes it.
    void value(const nlohmann::json& value);
    // A number as the serialiser writes a double (null when it is not finite), formatted
    // straight into the text without a value built for it.
    void number(double value);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::engine::handlers
