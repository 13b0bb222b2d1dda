// The services a self-check needs, without any user interface or event loop.
#pragma once

#include <memory>

namespace kw::linux_platform {

// Installed as the platform for as long as the object lives.
class SelfCheckPlatform {
 public:
  SelfCheckPlatform();
  ~SelfCheckPlatform();

 private:
  struct Services;
  std::unique_ptr<Services> services_;
};

}  // namespace kw::linux_platform
