// The status icons we ship, by the system symbol names the program asks for, and
// the drawn stand-in for a title (tray icons have no text of their own).
#pragma once

#include <QIcon>
#include <optional>
#include <string_view>

namespace kw::linux_platform {

// None for a name we have no icon for, or when Qt cannot render SVG here.
std::optional<QIcon> symbol_icon(std::string_view name);

// The text drawn large enough to read in a tray; transparent for empty text.
QIcon text_icon(const QString& text);

}  // namespace kw::linux_platform
