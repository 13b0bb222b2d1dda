/*
 * Carries a termination signal out of handler context into the Qt event loop through a
 * non-blocking pipe. The notifier is connected before the handlers go in, and the destructor puts
 * the old handlers back before it closes the pipe. The write end sits in one process-wide
 * variable, so only one instance can be in use at a time.
 */
#include "platform/linux/qt/qt_termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace kw::linux_platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<int> g_signal_pipe{-1};

void on_termination_signal(int) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  char byte = 1;
  ssize_t written = write(g_signal_pipe.load(), &byte, 1);  // a full pipe already says it
  (void)written;
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> on_signal) {
  // On failure both ends stay -1, the signals keep their earlier handling and the destructor has
  // nothing to undo.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_signal_pipe = pipe_[1];
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [fd = pipe_[0], on_signal = std::move(on_signal)] {
                     char bytes[16];
                     // Emptied before the call, so three signals that arrived together give one
                     // on_signal().
                     while (read(fd, bytes, sizeof bytes) > 0) {
                     }
                     on_signal();
                   });
  struct sigaction action = {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &previous_[i]);
}

TerminationSignals::~TerminationSignals() {
  if (pipe_[0] < 0) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  g_signal_pipe = -1;
  notifier_.reset();
  close(pipe_[0]);
  close(pipe_[1]);
}

}  // namespace kw::linux_platform
