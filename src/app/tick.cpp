#include "app/kestrowin_delegate.h"

namespace kw {

void KestrowinDelegate::tickSecond() {
  ++tickCounter;
  if (role != kRoleSender) attachHostAudioQueueIfAvailable();
  evaluateState();
}

}  // namespace kw
