/*
 * Turns a symbol name or a short text into a QIcon in two tones, an ink and a contrasting halo.
 * Callers pass the colour pair, which panel_colours can derive from the application's palette. A
 * named symbol must be in the constant table here; an icon of the desktop's theme then takes
 * precedence, and otherwise the table's shapes become an SVG rendered once per size. Text is
 * painted straight onto a single pixmap.
 */
#include "platform/linux/qt/qt_status_symbols.h"

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImageReader>
#include <QPalette>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <array>

#include "platform/linux/desktop_app_id.h"

namespace kw::linux_platform {

namespace {

// Each symbol on a 24-unit grid, in one colour: the body in the ink over a thin
// halo of the contrasting tone, so it reads on any panel; the marks are cut out of
// the body in the halo's tone.
struct Symbol {
  std::string_view name;
  // Two pieces, joined by svg_of, so that symbols can share a base shape and add their own; an
  // unused piece is empty.
  std::array<std::string_view, 2> body;
  std::string_view marks;
};

// The shapes set no fill of their own: svg_of draws them twice and each time the enclosing group
// gives the colour.
constexpr std::string_view kMic =
    "<rect x='8.5' y='2' width='7' height='12' rx='3.5'/>"
    "<path d='M5 10a7 7 0 0 0 14 0h-2a5 5 0 0 1-10 0z'/>"
    "<rect x='11' y='16.5' width='2' height='4'/><rect x='8' y='20' width='8' height='2' rx='1'/>";
// Shifted 3.5 units left of kMic: the capsule starts at x 5, not 8.5.
constexpr std::string_view kMicLeft =  // room for a badge on the right
    "<rect x='5' y='2' width='7' height='12' rx='3.5'/>"
    "<path d='M1.5 10a7 7 0 0 0 14 0h-2a5 5 0 0 1-10 0z'/>"
    "<rect x='7.5' y='16.5' width='2' height='4'/><rect x='4.5' y='20' width='8' height='2' rx='1'/>";
constexpr std::string_view kExclamation =
    "<rect x='11' y='8' width='2' height='7.5' rx='1'/><circle cx='12' cy='18' r='1.25'/>";

constexpr Symbol kSymbols[] = {
    {"mic.fill", {kMic, ""}, ""},
    {"mic.slash.fill", {kMic, "<path d='M3.5 4.9L4.9 3.5L20.5 19.1L19.1 20.5Z'/>"}, ""},
    {"mic.badge.plus", {kMicLeft,
      "<rect x='17.8' y='2.5' width='2.4' height='9' rx='1'/>"
      "<rect x='14.5' y='5.8' width='9' height='2.4' rx='1'/>"},
     ""},
    {"waveform.circle.fill", {"<circle cx='12' cy='12' r='10'/>", ""},
     "<rect x='6.5' y='10' width='1.8' height='4' rx='0.9'/>"
     "<rect x='9.5' y='7' width='1.8' height='10' rx='0.9'/>"
     "<rect x='12.5' y='8.5' width='1.8' height='7' rx='0.9'/>"
     "<rect x='15.5' y='10.5' width='1.8' height='3' rx='0.9'/>"},
    {"exclamationmark.triangle.fill", {"<path d='M12 2.5L22.5 21H1.5Z'/>", ""}, kExclamation},
    {"exclamationmark.shield.fill", {"<path d='M12 2L20 5V11C20 16 16.5 19.8 12 22C7.5 19.8 4 16 4 11V5Z'/>", ""},
     kExclamation},
    {"dot.radiowaves.left.and.right", {"<circle cx='12' cy='12' r='2.2'/>"
      "<path d='M14.83 9.17A4 4 0 0 1 14.83 14.83L15.96 15.96A5.6 5.6 0 0 0 15.96 8.04Z'/>"
      "<path d='M17.3 6.7A7.5 7.5 0 0 1 17.3 17.3L18.43 18.43A9.1 9.1 0 0 0 18.43 5.57Z'/>",
      "<path d='M9.17 9.17A4 4 0 0 0 9.17 14.83L8.04 15.96A5.6 5.6 0 0 1 8.04 8.04Z'/>"
      "<path d='M6.7 6.7A7.5 7.5 0 0 0 6.7 17.3L5.57 18.43A9.1 9.1 0 0 1 5.57 5.57Z'/>"},
     ""},
};

constexpr int kSizes[] = {16, 22, 24, 32, 48, 64};
constexpr auto kThemedSuffix = "-symbolic";
const QColor kDarkTone(0x1e, 0x1e, 0x1e);
const QColor kLightTone(0xf4, 0xf4, 0xf4);

// The body is drawn first in the halo's tone with a 2.4-unit stroke, which reaches 1.2 units past
// the outline, then again in ink on top, leaving that rim visible. The marks must come last or the
// ink would cover them.
QByteArray svg_of(const Symbol& symbol, const SymbolColours& colours) {
  auto text = [](std::string_view s) { return QByteArray(s.data(), qsizetype(s.size())); };
  QByteArray body = text(symbol.body[0]) + text(symbol.body[1]);
  // name() gives #rrggbb, so any transparency in the colours is dropped.
  QByteArray ink = colours.ink.name().toLatin1(), halo = colours.halo.name().toLatin1();
  return "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='24' viewBox='0 0 24 24'>"
         "<g fill='" + halo + "' stroke='" + halo + "' stroke-width='2.4' stroke-linejoin='round'>" +
         body + "</g><g fill='" + ink + "'>" + body + "</g><g fill='" + halo + "'>" +
         text(symbol.marks) + "</g></svg>";
}

}  // namespace

SymbolColours panel_colours() {
  QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
  // Lightness runs from 0 to 255: white text (255) gets the dark halo, black text (0) the light
  // one.
  return {ink, ink.lightness() > 127 ? kDarkTone : kLightTone};
}

QString themed_symbol_name(std::string_view name) {
  // Dots become dashes: "mic.slash.fill" yields the application id followed by
  // "-mic-slash-fill-symbolic".
  QString themed = QString::fromLatin1(name.data(), qsizetype(name.size()));
  // Named after the desktop entry, as the icon theme expects of an application's icons.
  return QString::fromLatin1(kDesktopAppId) + '-' + themed.replace('.', '-') + kThemedSuffix;
}

std::optional<QIcon> symbol_icon(std::string_view name, const SymbolColours& colours) {
  auto symbol = std::find_if(std::begin(kSymbols), std::end(kSymbols),
                             [&](const Symbol& s) { return s.name == name; });
  // Checked before the theme, so a name outside the table gives no icon even if the theme has one.
  if (symbol == std::end(kSymbols)) return std::nullopt;
  // A themed icon is returned as it is; the colours passed in play no part.
  if (QString themed = themed_symbol_name(name); QIcon::hasThemeIcon(themed))
    return QIcon::fromTheme(themed);
  QByteArray svg = svg_of(*symbol, colours);
  QIcon icon;
  for (int size : kSizes) {
    // A new buffer for each size, so every read starts at the beginning of the SVG.
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    // Set before reading, so the shapes are rendered at this size and not scaled as a bitmap.
    reader.setScaledSize(QSize(size, size));
    QImage image = reader.read();
    // One failed size gives up the whole icon, for instance when Qt has no SVG plug-in.
    if (image.isNull()) return std::nullopt;
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

QIcon text_icon(const QString& text, const SymbolColours& colours) {
  constexpr int kSize = 64;
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  // Empty text leaves a fully transparent icon.
  if (!text.isEmpty()) {
    QFont font;
    font.setBold(true);
    font.setPixelSize(kSize / 2);
    QPainterPath path;
    path.addText(0, 0, font, text);
    // Text 116 wide is scaled by 58 / 116 = 0.5; narrower than 58 it keeps its size. The 6 pixels
    // held back leave room for the outline.
    QRectF bounds = path.boundingRect();
    // Shrink long titles to the icon's width, then centre them.
    qreal scale = std::min<qreal>(1.0, (kSize - 6) / bounds.width());
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The transforms apply to the path in reverse order: its centre moves to the origin, is scaled
    // there, then lands at (32, 32).
    painter.translate(kSize / 2.0, kSize / 2.0);
    painter.scale(scale, scale);
    painter.translate(-bounds.center());
    // Stroked before filling: the fill hides the pen's inner half, leaving 2.5 units of halo
    // outside the glyphs.
    painter.strokePath(path, QPen(colours.halo, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.fillPath(path, colours.ink);
  }
  return QIcon(pixmap);
}

}  // namespace kw::linux_platform
