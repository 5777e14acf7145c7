#pragma once
// The one interface through which the engine talks to the cloud service. `Session` is its
// implementation; callers that only need the operations hold a shared pointer to this.

#include <string>

namespace tavo::cloud {

class CloudApi {
  public:
    virtual ~CloudApi() = default;

    // "Bearer {token}" with the signed-in user's token, or the empty text when no one is
    // signed in.
    [[nodiscard]] virtual std::string authorization_header() const = 0;

  protected:
    CloudApi() = default;
    CloudApi(const CloudApi&) = default;
    CloudApi& operator=(const CloudApi&) = default;
    CloudApi(CloudApi&&) = default;
    CloudApi& operator=(CloudApi&&) = default;
};

}  // namespace tavo::cloud
