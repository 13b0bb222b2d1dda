// The status icons we ship, by the system symbol names the program asks for, and
// the drawn stand-in for a title (tray icons have no text of their own).
#pragma once

#include <QColor>
#include <QIcon>
#include <optional>
#include <string_view>

namespace kw::linux_platform {

// Status icons are monochrome: drawn in the ink, over a halo of the other tone.
struct SymbolColours {
  QColor ink;
  QColor halo;
};

// The ink is the text colour the desktop's theme gives (light on a dark panel,
// dark on a light one, where the platform tells Qt); the halo is its opposite.
SymbolColours panel_colours();

// The installed icon theme's name for a symbol: "mic.fill" is
// "com.quorvane.kestrowin-mic-fill-symbolic" (packaging/icons holds one per symbol).
QString themed_symbol_name(std::string_view name);

// The theme's icon where one is installed, so the tray host gets its name and
// paints a symbolic icon in the panel's own text colour; else drawn in `colours`.
// None for a name we have no icon for, or when Qt cannot render SVG here.
std::optional<QIcon> symbol_icon(std::string_view name, const SymbolColours& colours);

// The text drawn large enough to read in a tray; transparent for empty text.
QIcon text_icon(const QString& text, const SymbolColours& colours);

}  // namespace kw::linux_platform
