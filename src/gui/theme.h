#pragma once
// The dark appearance with the green colour theme, set once before any
// window: Fusion style, a dark palette and one small style sheet made from
// the colours below.
//
// Every text keeps WCAG AA contrast against what is behind it: at least
// 4.5:1 while usable, at least 3:1 when disabled. The greens and reds of the
// buttons are therefore darker than a bright theme green would be; the
// window tests compute the whole table from the palette the widgets get.
//
// Buttons pick their colour set through the dynamic property "accent"
// (see set_accent); the connection lines through "conn" ("up"/"down").
//
// Thread contract: main thread only.

class QApplication;
class QWidget;

namespace corvana::gui {

namespace colour {
inline constexpr const char* kWindow = "#242424";
inline constexpr const char* kLabelText = "#DCE4EE";
inline constexpr const char* kEntryBackground = "#343638";
inline constexpr const char* kEntryBorder = "#565B5E";
inline constexpr const char* kPopup = "#2B2B2B";
// The theme's buttons and the device menu.
inline constexpr const char* kButton = "#1A6C48";
inline constexpr const char* kButtonHover = "#0E5A39";
inline constexpr const char* kMenuArrow = "#0E5A39";
inline constexpr const char* kTrough = "#4A4D50";
// Disabled text, and what a disabled button or menu shows behind it.
inline constexpr const char* kDisabledText = "#8C8C8C";
inline constexpr const char* kDisabledFace = "#343638";
// Colours the windows name themselves.
inline constexpr const char* kAccentHover = "#006B45";  // LOGIN, Download & Update
inline constexpr const char* kConnect = "#1C6F4C";
inline constexpr const char* kConnectHover = "#155C3E";
inline constexpr const char* kDisconnect = "#B80303";
inline constexpr const char* kDisconnectHover = "#C40303";
// Connection lines: a green and a red that keep AA contrast on the window's
// #242424 (#4CAF50 5.6:1, #FF6B6B 5.6:1), where the plain "green" (#008000,
// 3.0:1) and "red" (#FF0000, 3.9:1) fall short.
inline constexpr const char* kUp = "#4CAF50";
inline constexpr const char* kDown = "#FF6B6B";
}  // namespace colour

enum class Accent {
  Theme,       // the theme's button colours
  Action,      // theme colour, the action hover
  Connect,     // the Connect colours
  Disconnect,  // the Disconnect colours
};

// Also sets the program's icon (program_icon.h).
void apply_theme(QApplication& app);

// Switches a button's colour set; restyles it at once.
void set_accent(QWidget& button, Accent accent);

// Shows a connection line as up (green) or down (red); restyles it at once.
void set_connection_colour(QWidget& label, bool up);

}  // namespace corvana::gui
