#pragma once
// The dark appearance with the green colour theme, set once before any
// window: Fusion style, a dark palette and one small style sheet.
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
inline constexpr const char* kButton = "#2FA572";
inline constexpr const char* kButtonHover = "#106A43";
inline constexpr const char* kMenuArrow = "#106A43";
inline constexpr const char* kTrough = "#4A4D50";
inline constexpr const char* kDisabledText = "#7A7A7A";
// Colours the windows name themselves.
inline constexpr const char* kAccentHover = "#007D51";  // LOGIN, Download & Update
inline constexpr const char* kConnect = "#22A672";
inline constexpr const char* kConnectHover = "#1E9164";
inline constexpr const char* kDisconnect = "#D90303";
inline constexpr const char* kDisconnectHover = "#F50303";
// Connection lines: a green and a red that keep WCAG AA contrast (at least
// 4.5:1) on the window's #242424: #4CAF50 is 5.6:1 and #FF6B6B 5.6:1, where
// the plain "green" (#008000, 3.0:1) and "red" (#FF0000, 3.9:1) fall short.
inline constexpr const char* kUp = "#4CAF50";
inline constexpr const char* kDown = "#FF6B6B";
}  // namespace colour

enum class Accent {
  Theme,       // the theme's button colours
  Action,      // theme colour, hover #007D51
  Connect,     // #22A672, hover #1E9164
  Disconnect,  // #D90303, hover #F50303
};

void apply_theme(QApplication& app);

// Switches a button's colour set; restyles it at once.
void set_accent(QWidget& button, Accent accent);

// Shows a connection line as up (green) or down (red); restyles it at once.
void set_connection_colour(QWidget& label, bool up);

}  // namespace corvana::gui
