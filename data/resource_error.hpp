#pragma once
// The failure of reading a record from a JSON:API resource, and the result type of the
// resource readers.

#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace tavo::data {

class ResourceError {
  public:
    enum class Kind {
        NoResource,           // a document's primary data is not one resource
        InvalidId,            // the resource id is not a UUID
        InvalidType,          // carries the expected type
        MissingRelationship,  // carries the relationship name
        InvalidRelationship,  // carries the relationship name
        MissingAttribute,     // carries the attribute name
        InvalidAttribute,     // carries the attribute name
        InvalidPath,          // carries the attribute name and why the path was refused
    };

    static ResourceError no_resource() { return ResourceError(Kind::NoResource, {}); }
    static ResourceError invalid_id() { return ResourceError(Kind::InvalidId, {}); }
    static ResourceError invalid_type(std::string expected) {
        return ResourceError(Kind::InvalidType, std::move(expected));
    }
    static ResourceError missing_relationship(std::string name) {
        return ResourceError(Kind::MissingRelationship, std::move(name));
    }
    static ResourceError invalid_relationship(std::string name) {
        return ResourceError(Kind::InvalidRelationship, std::move(name));
    }
    static ResourceError missing_attribute(std::string name) {
        return ResourceError(Kind::MissingAttribute, std::move(name));
    }
    static ResourceError invalid_attribute(std::string name) {
        return ResourceError(Kind::InvalidAttribute, std::move(name));
    }
    // A path attribute that the engine's check for request paths refused: `refusal` is the
    // check's message, which names the attribute and the reason.
    static ResourceError invalid_path(std::string name, std::string refusal) {
        ResourceError error(Kind::InvalidPath, std::move(name));
        error.refusal_ = std::move(refusal);
        return error;
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The type, relationship or attribute the failure names (empty for the others).
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::string message() const;
    // The same failure as a plain error value, for chaining under a handler's message.
    [[nodiscard]] base::Error to_error() const { return base::Error(message()); }

    friend bool operator==(const ResourceError&, const ResourceError&) = default;

  private:
    ResourceError(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

    Kind kind_;
    std::string name_;
    std::string refusal_;  // InvalidPath only
};

// A record read from a resource, or the first failure met while reading it.
template <typename T>
class [[nodiscard]] ResourceResult {
  public:
    ResourceResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}              // NOLINT
    ResourceResult(ResourceError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    [[nodiscard]] const ResourceError& error() const { return std::get<1>(v_); }

    // As a plain result; the failure keeps its message.
    base::Result<T> into_result() && {
        if (ok()) return std::move(*this).value();
        return error().to_error();
    }

  private:
    std::variant<T, ResourceError> v_;
};

}  // namespace tavo::data
