// The program's authorisation to record audio.
#pragma once

#include <functional>

namespace kw::platform {

enum class MicAuthorization { NotDetermined, Restricted, Denied, Authorized };

class MicPermission {
 public:
  virtual ~MicPermission() = default;
  virtual MicAuthorization status() = 0;  // never prompts
  // Asks the user once; done runs on an arbitrary thread with the answer.
  virtual void request(std::function<void(bool granted)> done) = 0;
};

}  // namespace kw::platform
