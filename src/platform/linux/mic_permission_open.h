// Linux has no per-program microphone permission: recording is always allowed.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/mic_authorization.h"

namespace kw::linux_platform {

class OpenMicPermission : public platform::MicPermission {
 public:
  platform::MicAuthorization status() override { return platform::MicAuthorization::Authorized; }
  // Answers later, never from inside the call, as a real prompt would.
  void request(std::function<void(bool)> done) override {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done = std::move(done)] { done(true); },
        Qt::QueuedConnection);
  }
};

}  // namespace kw::linux_platform
