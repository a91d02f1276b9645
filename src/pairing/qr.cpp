/*
 * Renders a payload as a QR picture through a `QrEncoder` function pointer. `qr_svg` and
 * `qr_ascii` validate their geometry first, then get a module matrix from `_encode`, which throws
 * `QrUnavailable` for a null pointer, and draw it. When the qrcodegen header is present at build
 * time, `default_qr_encoder` returns an adapter that copies qrcodegen's modules into a row-major
 * `QrModules`; otherwise it returns null.
 */
#include "pairing/qr.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

#if __has_include(<qrcodegen.hpp>)
#include <qrcodegen.hpp>
#define OSTREL_HAVE_QRCODEGEN 1
#else
#define OSTREL_HAVE_QRCODEGEN 0
#endif

namespace ostrel::pairing {

QrUnavailable::QrUnavailable()
    : std::runtime_error("the QR renderer is not installed; the pairing link still works typed") {}

namespace {

#if OSTREL_HAVE_QRCODEGEN
QrModules _encode_qrcodegen(std::string_view payload) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // makeSegments reads a C string; a payload with a NUL inside goes as bytes.
  const std::string text(payload);
  // `makeSegments` chooses the segment mode from the text itself.
  const std::vector<QrSegment> segments =
      text.find('\0') == std::string::npos
          ? QrSegment::makeSegments(text.c_str())
          : std::vector<QrSegment>{
                QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
  try {
    // Level M exactly: no boosting to a higher level.
    const QrCode qr = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                             QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
    QrModules out;
    out.size = qr.getSize();
    out.dark.resize(static_cast<std::size_t>(out.size) * out.size);
    for (int y = 0; y < out.size; ++y) {
      for (int x = 0; x < out.size; ++x) {
        // qrcodegen takes (x, y); the matrix is stored row by row, index y * size + x.
        out.dark[static_cast<std::size_t>(y) * out.size + x] = qr.getModule(x, y) ? 1 : 0;
      }
    }
    return out;
  } catch (const qrcodegen::data_too_long& e) {
    // Rethrown as std::length_error to keep the `QrEncoder` contract, so callers need not know
    // qrcodegen's exception types.
    throw std::length_error(fmt::format("the text is too long for a QR code ({})", e.what()));
  }
}
#endif

QrModules _encode(std::string_view payload, QrEncoder encoder) {
  if (encoder == nullptr) throw QrUnavailable();
  return encoder(payload);
}

}  // namespace

QrEncoder default_qr_encoder() {
#if OSTREL_HAVE_QRCODEGEN
  return &_encode_qrcodegen;
#else
  return nullptr;
#endif
}

std::string qr_svg(std::string_view payload, int scale, int border, std::string_view dark,
                   std::string_view light, QrEncoder encoder) {
  if (scale < 1) throw std::invalid_argument("qr_svg: scale must be at least 1");
  if (border < 0) throw std::invalid_argument("qr_svg: border must not be negative");
  const QrModules qr = _encode(payload, encoder);
  // Side length in SVG units: a 25-module code with border 4 at scale 6 gives (25 + 8) * 6 = 198.
  const int side = (qr.size + 2 * border) * scale;

  // Dark modules as one path: each horizontal run of dark modules one rectangle.
  std::string path;
  for (int y = 0; y < qr.size; ++y) {
    int x = 0;
    while (x < qr.size) {
      if (!qr.at(x, y)) {
        ++x;
        continue;
      }
      const int run_start = x;
      while (x < qr.size && qr.at(x, y)) ++x;
      const int w = (x - run_start) * scale;
      // A run of three dark modules starting at x = 5 in row 2, with border 4 and scale 6, becomes
      // "M54,36h18v6h-18z".
      fmt::format_to(std::back_inserter(path), "M{},{}h{}v{}h-{}z", (run_start + border) * scale,
                     (y + border) * scale, w, scale, w);
    }
  }
  // The light rectangle fills the whole view box and the path is painted over it; both colours are
  // escaped because they land in attribute values.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"pairing QR code\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"{1}\"/>"
      "<path d=\"{2}\" fill=\"{3}\"/></svg>",
      side, markup_escape(light), path, markup_escape(dark));
}

std::string qr_ascii(std::string_view payload, int border, QrEncoder encoder) {
  if (border < 0) throw std::invalid_argument("qr_ascii: border must not be negative");
  const QrModules qr = _encode(payload, encoder);
  const int side = qr.size + 2 * border;
  // Outside the symbol (quiet zone, and the missing lower row of an odd
  // count) is light.
  auto light = [&](int x, int y) {
    const int mx = x - border, my = y - border;
    if (mx < 0 || my < 0 || mx >= qr.size || my >= qr.size) return true;
    return !qr.at(mx, my);
  };
  std::string out;
  // Two module rows per text line: a 21-module code with border 2 has side 25 and gives 13 lines,
  // the last lower half falling outside and drawn light.
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      const bool upper = light(x, y), lower = light(x, y + 1);
      // Upper light and lower dark gives the upper half block, the reverse the lower half block,
      // both dark a space.
      out += upper ? (lower ? "\u2588" : "\u2580") : (lower ? "\u2584" : " ");
    }
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::pairing
