// Starting the program at the user's next logins: one per-user file whose presence
// is the setting. Main thread.
#pragma once

#include <string>

namespace kw::platform {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual std::string path() = 0;
  virtual bool exists() = 0;
  // Writes the file, atomically, so that each login starts `executable` once; false
  // when it could not (no file is left then).
  virtual bool write(const std::string& executable) = 0;
  // False when the file is still there.
  virtual bool remove() = 0;
};

}  // namespace kw::platform
