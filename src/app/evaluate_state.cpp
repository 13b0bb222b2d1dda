#include "app/kestrowin_delegate.h"

namespace kw {

void KestrowinDelegate::evaluateState() {}

}  // namespace kw
