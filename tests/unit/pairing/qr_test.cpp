// QR renderings: markup and text shape, the missing-encoder path, and real
// decoding of both renderings with zbarimg (the SVG rasterised by rsvg-convert,
// the terminal text drawn into a PGM image here).
#include "pairing/qr.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pairing/pairing.hpp"

namespace ostrel::pairing {
namespace {

using std::string;

// ---- Real tools ----

bool have_tool(const string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct RunResult {
  int status = -1;
  string out;
};

RunResult run(const string& command) {
  RunResult r;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

class TempDir {
 public:
  TempDir() {
    string pattern = (std::filesystem::temp_directory_path() / "ostrel-qr-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  string file(const string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void write_file(const string& path, const string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What zbarimg reads from an image: the payload, without its line end.
string zbar_decode(const string& image) {
  RunResult r = run("zbarimg --nodbus -q --raw '" + image + "'");
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.status == 0 ? r.out : "<zbarimg exit " + std::to_string(r.status) + ">";
}

// The half-block text back into modules (true = dark). The characters draw
// the light modules: full block both, upper half the upper row, lower half
// the lower row, space neither.
std::vector<std::vector<bool>> modules_from_text(const string& text) {
  std::vector<std::vector<bool>> rows;
  std::size_t i = 0;
  while (i < text.size()) {
    std::vector<bool> upper, lower;
    while (i < text.size() && text[i] != '\n') {
      bool up_light = false, low_light = false;
      if (text.compare(i, 3, "\u2588") == 0) {
        up_light = low_light = true;
        i += 3;
      } else if (text.compare(i, 3, "\u2580") == 0) {
        up_light = true;
        i += 3;
      } else if (text.compare(i, 3, "\u2584") == 0) {
        low_light = true;
        i += 3;
      } else if (text[i] == ' ') {
        i += 1;
      } else {
        throw std::runtime_error("unexpected character in the terminal rendering");
      }
      upper.push_back(!up_light);
      lower.push_back(!low_light);
    }
    ++i;  // the line end
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
  }
  return rows;
}

// An 8-bit PGM of the modules, `scale` pixels each, inside `margin` modules
// of `margin_grey` (the terminal's own background around the printed text).
string pgm(const std::vector<std::vector<bool>>& rows, int scale, int margin,
           unsigned char margin_grey) {
  const int h_mod = static_cast<int>(rows.size()), w_mod = static_cast<int>(rows[0].size());
  const int w = (w_mod + 2 * margin) * scale, h = (h_mod + 2 * margin) * scale;
  string img = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int py = 0; py < h; ++py) {
    for (int px = 0; px < w; ++px) {
      const int mx = px / scale - margin, my = py / scale - margin;
      unsigned char grey = margin_grey;
      if (mx >= 0 && my >= 0 && mx < w_mod && my < h_mod) grey = rows[my][mx] ? 0 : 255;
      img += static_cast<char>(grey);
    }
  }
  return img;
}

// A realistic pairing link, and a long one with a non-ASCII name.
std::vector<string> payloads() {
  const PairingInfo typical{.host = "192.168.1.20",
                            .ws_port = 8765,
                            .http_port = 8080,
                            .name = "deck pc",
                            .token = new_token()};
  const PairingInfo long_one{.host = "living-room-sim-rig.local",
                             .ws_port = 65000,
                             .http_port = 48080,
                             .name = "Pilot\u2019s R\u00efg \U0001F681 \u65e5\u672c\u8a9e & co",
                             .token = new_token() + new_token() + new_token() + new_token()};
  return {typical.url(), long_one.url(), *demo_page_url(typical)};
}

class QrDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"zbarimg", "rsvg-convert"}) {
      if (!have_tool(tool)) {
        GTEST_SKIP() << tool << " is not installed (Debian: zbar-tools, librsvg2-bin); "
                     << "run scripts/install-deps.sh";
      }
    }
  }
  TempDir dir_;
};

TEST_F(QrDecode, SvgDecodesToThePayload) {
  int n = 0;
  for (const string& payload : payloads()) {
    const string svg = dir_.file("q" + std::to_string(n) + ".svg");
    const string png = dir_.file("q" + std::to_string(n++) + ".png");
    write_file(svg, qr_svg(payload));
    // A black background: the quiet zone must come from the SVG itself.
    ASSERT_EQ(run("rsvg-convert -w 600 -h 600 -b black -o '" + png + "' '" + svg + "'").status, 0);
    EXPECT_EQ(zbar_decode(png), payload);
  }
}

TEST_F(QrDecode, TerminalTextDecodesToThePayload) {
  int n = 0;
  for (const string& payload : payloads()) {
    const auto rows = modules_from_text(qr_ascii(payload));
    // On a dark terminal: only the printed 2-module quiet zone is light.
    const string dark_term = dir_.file("t" + std::to_string(n) + "-dark.pgm");
    write_file(dark_term, pgm(rows, 6, 4, 0));
    EXPECT_EQ(zbar_decode(dark_term), payload) << "dark terminal";
    const string light_term = dir_.file("t" + std::to_string(n++) + "-light.pgm");
    write_file(light_term, pgm(rows, 6, 4, 255));
    EXPECT_EQ(zbar_decode(light_term), payload) << "wide light margin";
  }
}

// ---- Shape of the renderings ----

TEST(QrSvg, MarkupForEmbedding) {
  const QrModules qr = default_qr_encoder()("https://varnel.app/pair#v=1");
  const string svg = qr_svg("https://varnel.app/pair#v=1");
  const string open_tag = svg.substr(0, svg.find('>') + 1);
  const int side = (qr.size + 2 * 4) * 6;
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u) << svg.substr(0, 80);  // no XML declaration
  EXPECT_NE(
      open_tag.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) + "\""),
      string::npos)
      << open_tag;
  EXPECT_EQ(open_tag.find(" width="), string::npos) << open_tag;
  EXPECT_EQ(open_tag.find(" height="), string::npos) << open_tag;
  EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"" + std::to_string(side) + "\" height=\"" +
                     std::to_string(side) + "\" fill=\"#f4f4f5\"/>"),
            string::npos);
  EXPECT_NE(svg.find("<path d=\"M"), string::npos);
  EXPECT_NE(svg.find("fill=\"#050505\""), string::npos);
  EXPECT_TRUE(svg.ends_with("</svg>"));

  const string custom = qr_svg("x", 1, 0, "red\"/><script>", "#fff");
  EXPECT_EQ(custom.find("<script>"), string::npos);
  EXPECT_NE(custom.find("viewBox=\"0 0 21 21\""), string::npos);
}

TEST(QrAscii, OneTextLinePerTwoModuleRows) {
  const QrModules qr = default_qr_encoder()("https://varnel.app/pair#v=1");
  const string text = qr_ascii("https://varnel.app/pair#v=1");
  const auto rows = modules_from_text(text);
  const int side = qr.size + 2 * 2;
  ASSERT_EQ(static_cast<int>(rows.size()), side + 1);  // odd: the last line's lower row is blank
  for (int y = 0; y < side + 1; ++y) {
    ASSERT_EQ(static_cast<int>(rows[y].size()), side);
    for (int x = 0; x < side; ++x) {
      const int mx = x - 2, my = y - 2;
      const bool inside = mx >= 0 && my >= 0 && mx < qr.size && my < qr.size;
      ASSERT_EQ(rows[y][x], inside && qr.at(mx, my)) << "module " << x << "," << y;
    }
  }
  EXPECT_EQ(modules_from_text(qr_ascii("x", 0)).size(), 22u);  // 21 rows, no quiet zone
}

TEST(QrEncoder, ErrorCorrectionLevelIsM) {
  // Format bits 14 and 13 (modules (0,8) and (1,8), masked with 0b10) hold
  // the level; M is 00, so they read dark, light. A short payload is where an
  // encoder that boosts the level would pick H instead.
  for (const char* payload : {"x", "https://varnel.app/pair#v=1&h=deck&ws=8765"}) {
    const QrModules qr = default_qr_encoder()(payload);
    EXPECT_TRUE(qr.at(0, 8)) << payload;
    EXPECT_FALSE(qr.at(1, 8)) << payload;
  }
}

TEST(QrEncoder, Failures) {
  EXPECT_NE(default_qr_encoder(), nullptr);
  EXPECT_THROW(qr_svg(string(3000, 'a')), std::length_error);
  EXPECT_THROW(qr_ascii(string(3000, 'a')), std::length_error);
  EXPECT_THROW(qr_svg("x", 0), std::invalid_argument);
  EXPECT_THROW(qr_svg("x", 6, -1), std::invalid_argument);
  EXPECT_THROW(qr_ascii("x", -1), std::invalid_argument);
}

TEST(QrEncoder, WithoutAnEncoderBothRenderingsRaiseQrUnavailable) {
  const string link = PairingInfo{.host = "deck", .ws_port = 8765}.url();
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) qr_svg(link, 6, 4, QR_DARK, QR_LIGHT, nullptr);
      if (which == 1) qr_ascii(link, 2, nullptr);
      ADD_FAILURE() << "no QrUnavailable from rendering " << which;
    } catch (const QrUnavailable& e) {
      const string message = e.what();
      EXPECT_NE(message.find("QR renderer is not installed"), string::npos) << message;
      EXPECT_NE(message.find("pairing link still works typed"), string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace ostrel::pairing
