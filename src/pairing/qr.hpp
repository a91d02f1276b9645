// QR renderings of the pairing link: an inline SVG element for the control
// panel's page and half-block text for a terminal.
//
// The QR encoder is an optional platform facility kept behind this one
// module. A `QrEncoder` turns text into a module matrix; `default_qr_encoder`
// is the encoder built into this program, or null in a build without one.
// With no encoder both renderings throw `QrUnavailable`; callers then show the
// typed link instead, since pairing never depends on the picture.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::pairing {

// Colour of dark modules.
inline constexpr std::string_view QR_DARK = "#050505";
// Colour of light modules and of the quiet zone.
inline constexpr std::string_view QR_LIGHT = "#f4f4f5";
// Units per module in the SVG (sets proportions only; the page sets the size).
inline constexpr int QR_SVG_SCALE = 6;
// Quiet zone in modules: the width the QR standard asks for, and the compact
// one used in a terminal.
inline constexpr int QR_SVG_BORDER = 4;
inline constexpr int QR_ASCII_BORDER = 2;

// Raised when no QR encoder is available. Never fatal.
class QrUnavailable : public std::runtime_error {
 public:
  QrUnavailable();
};

// A square of QR modules, row-major, true for dark.
struct QrModules {
  int size = 0;
  std::vector<std::uint8_t> dark;  // size * size entries

  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x] != 0; }
};

// Encodes UTF-8 text at error-correction level M. Throws std::length_error
// when the text does not fit in any QR version.
using QrEncoder = QrModules (*)(std::string_view payload);

// The encoder this build carries, or nullptr when it was built without one.
QrEncoder default_qr_encoder();

// An `svg` element (no XML declaration) with a view box and no width or
// height, a light rectangle under the whole square (quiet zone of `border`
// modules included) and the dark modules as one path in `dark`. Throws
// QrUnavailable without an encoder, std::invalid_argument for a scale below 1
// or a negative border.
std::string qr_svg(std::string_view payload, int scale = QR_SVG_SCALE, int border = QR_SVG_BORDER,
                   std::string_view dark = QR_DARK, std::string_view light = QR_LIGHT,
                   QrEncoder encoder = default_qr_encoder());

// The code as text for a terminal: each line carries two rows of modules as
// half blocks, with a quiet zone of `border` modules, every line ending in
// "\n". The LIGHT modules are drawn ("█" both, "▀" upper, "▄" lower, " "
// neither), so the terminal's usual light-on-dark colours give dark modules
// on a light square, and a visible quiet zone that trimming cannot eat.
// Throws QrUnavailable without an encoder, std::invalid_argument for a
// negative border.
std::string qr_ascii(std::string_view payload, int border = QR_ASCII_BORDER,
                     QrEncoder encoder = default_qr_encoder());

}  // namespace ostrel::pairing
