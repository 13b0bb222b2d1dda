// PulseAudio has no per-client recording permission: recording is always allowed
// and nobody is ever prompted.
#pragma once

#include "platform/dispatch.h"
#include "platform/mic_authorization.h"

namespace kw::linux_platform {

class PulseMicPermission : public platform::MicPermission {
 public:
  explicit PulseMicPermission(platform::Dispatch& dispatch) : dispatch_(dispatch) {}
  platform::MicAuthorization status() override { return platform::MicAuthorization::Authorized; }
  // Answers later on the main thread, never from inside the call, as a real prompt would.
  void request(std::function<void(bool)> done) override {
    dispatch_.async_main([done = std::move(done)] { done(true); });
  }

 private:
  platform::Dispatch& dispatch_;
};

}  // namespace kw::linux_platform
