// The proof watermark: the design record, the sizes and clamps, the blend arithmetic, where marks
// land, the logo's colours, and the files and previews made with them.

#include "studio/watermark.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fw/base64.hpp"
#include "calls.hpp"
#include "image_fixtures.hpp"
#include "lib/dispatch.hpp"

namespace vistrel::studio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

WatermarkSpec text_design(std::string layout = "tile", float angle = 30, float opacity = 0.5f) {
  WatermarkSpec s;
  s.kind = "text";
  s.text = "PROOF · STUDIO";
  s.layout = std::move(layout);
  s.angle = angle;
  s.opacity = opacity;
  return s;
}

rgb_image flat(int w, int h, std::uint8_t v) {
  rgb_image photo(w, h);
  std::fill(photo.data.begin(), photo.data.end(), v);
  return photo;
}

rgb_image marked(rgb_image photo, const WatermarkSpec& design) {
  auto mark = Mark::load(design);
  EXPECT_TRUE(mark) << mark.error().text;
  if (mark) apply_mark(photo, *mark, design);
  return photo;
}

bool same_pixel(const rgb_image& a, const rgb_image& b, int x, int y) {
  return std::equal(a.at(x, y), a.at(x, y) + 3, b.at(x, y));
}

// The smallest box around the pixels that differ between a and b; width 0 when none do.
struct box {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};
box changed(const rgb_image& before, const rgb_image& after) {
  box b{before.width, before.height, 0, 0};
  for (int y = 0; y < before.height; ++y)
    for (int x = 0; x < before.width; ++x)
      if (!same_pixel(before, after, x, y)) {
        b.left = std::min(b.left, x), b.top = std::min(b.top, y);
        b.right = std::max(b.right, x + 1), b.bottom = std::max(b.bottom, y + 1);
      }
  if (b.right == 0) return {};
  return b;
}

// Mean row of the changed pixels in columns [x0, x1).
double mean_changed_row(const rgb_image& before, const rgb_image& after, int x0, int x1) {
  double sum = 0, n = 0;
  for (int y = 0; y < before.height; ++y)
    for (int x = x0; x < x1; ++x)
      if (!same_pixel(before, after, x, y)) sum += y, ++n;
  return n ? sum / n : -1;
}

class scratch {
 public:
  scratch() : dir_(fs::temp_directory_path() / ("vistrel-wm-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~scratch() { fs::remove_all(dir_); }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// A logo of w × h in one colour and alpha.
fs::path write_logo(const scratch& dir, const std::string& name, int w, int h, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), rgba.begin(), rgba.end());
  const fs::path path = dir / name;
  fixtures::save(fixtures::from_bytes(px, w, h, 4), path);
  return path;
}

struct decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {px[i], px[i + 1], px[i + 2]};
  }
};

decoded decode_image(const fixtures::image_ptr& img) {
  decoded d;
  d.width = vips_image_get_width(img.get());
  d.height = vips_image_get_height(img.get());
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(img.get(), &size);
  d.px.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  g_free(mem);
  EXPECT_EQ(size, static_cast<std::size_t>(d.width) * d.height * 3);
  return d;
}

decoded decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
  const auto bytes = fw::base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  EXPECT_EQ(bytes->substr(0, 3), std::string("\xFF\xD8\xFF")) << "a JPEG";
  fixtures::image_ptr img(vips_image_new_from_buffer(bytes->data(), bytes->size(), "", nullptr));
  EXPECT_TRUE(img) << vips_error_buffer();
  return img ? decode_image(img) : decoded{};
}

void expect_near(std::array<int, 3> got, std::array<int, 3> want, int tolerance, const std::string& where) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << where << " channel " << c;
}

// ---- the record ----

TEST(WatermarkRecord, ReadsRequiredKeysDefaultsAndIgnoresTheRest) {
  const auto s = json::parse(R"({"kind":"logo","text":"T","logo":"/l.png","white":false,"opacity":0.4,
                                 "layout":"center","extra":[1,2]})")
                     .get<WatermarkSpec>();
  EXPECT_EQ(s.kind, "logo");
  EXPECT_EQ(s.text, "T");
  EXPECT_EQ(s.logo, "/l.png");
  EXPECT_FALSE(s.white);
  EXPECT_FLOAT_EQ(s.opacity, 0.4f);
  EXPECT_EQ(s.layout, "center");
  EXPECT_FLOAT_EQ(s.angle, 30);
  EXPECT_FLOAT_EQ(s.spacing, 1);
  const auto tilted = json::parse(R"({"kind":"text","text":"","logo":"","white":true,"opacity":1,"layout":"tile",
                                      "angle":-45,"spacing":2.5})")
                          .get<WatermarkSpec>();
  EXPECT_FLOAT_EQ(tilted.angle, -45);
  EXPECT_FLOAT_EQ(tilted.spacing, 2.5f);

  // Numbers beyond a float's range saturate (and then clamp); anything but a number is refused.
  const json base = {{"kind", "text"}, {"text", "X"}, {"logo", ""}, {"white", true}, {"layout", "tile"}};
  json huge = base;
  huge["opacity"] = 1e300;
  huge["angle"] = -1e300;
  huge["spacing"] = nullptr;
  const mark_style st = style_of(huge.get<WatermarkSpec>());
  EXPECT_FLOAT_EQ(st.opacity, 0.9f);
  EXPECT_FLOAT_EQ(st.angle, -90);
  EXPECT_FLOAT_EQ(st.spacing, 1);
  for (const json& bad : {json("0.3"), json(true), json::array()}) {
    json wrong = base;
    wrong["opacity"] = bad;
    EXPECT_THROW(wrong.get<WatermarkSpec>(), json::type_error) << bad;
  }
}

TEST(WatermarkRecord, TheCommandRefusesADesignWithoutARequiredKey) {
  const lib::command* c = lib::find_command("watermark_preview");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->how, lib::kind::task);
  for (const char* key : {"kind", "text", "logo", "white", "opacity", "layout"}) {
    SCOPED_TRACE(key);
    json design = {{"kind", "text"}, {"text", "X"}, {"logo", ""}, {"white", true}, {"opacity", 0.3}, {"layout", "tile"}};
    design.erase(key);
    auto [inv, answered] = calls::make("watermark_preview", json{{"spec", design}, {"src", nullptr}});
    lib::run_command(*c, inv);
    const calls::answer a = calls::settle(answered);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload.rfind("invalid args `spec` for command `watermark_preview`: ", 0), 0u) << a.payload;
    EXPECT_NE(a.payload.find(key), std::string::npos) << a.payload;
  }
}

// ---- sizes and clamps ----

TEST(WatermarkSizes, TextLogoAndShadowFollowThePhoto) {
  struct text_case {
    const char* name;
    int w, h;
    bool centre;
    float px;
    int r, p;
  } texts[] = {
      {"tiled on 6000 x 4000", 6000, 4000, false, 192, 10, 22},
      {"tiled on 300 x 200 uses the minimum", 300, 200, false, 16, 1, 4},
      {"tiled on a portrait 4000 x 6000", 4000, 6000, false, 192, 10, 22},
      {"centred on 6000 x 4000", 6000, 4000, true, 450, 25, 52},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    const text_scale t = text_scale_for(c.w, c.h, c.centre);
    EXPECT_NEAR(t.px, c.px, 0.01);
    EXPECT_EQ(t.r, c.r);
    EXPECT_EQ(t.p, c.p);
  }

  struct logo_case {
    const char* name;
    int lw, lh, w, h;
    bool centre;
    int nw, nh;
  } logos[] = {
      {"centred square", 1000, 1000, 6000, 4000, true, 2400, 2400},
      {"tiled square", 1000, 1000, 6000, 4000, false, 900, 900},
      {"wide logo limited by the width", 2000, 500, 6000, 4000, false, 900, 225},
      {"a scale that ends in a half rounds away from zero", 2, 2, 100, 100, false, 15, 15},
      {"never below one pixel", 5000, 1, 100, 100, false, 15, 1},
  };
  for (const auto& c : logos) {
    SCOPED_TRACE(c.name);
    const logo_fit f = fit_logo(c.lw, c.lh, c.w, c.h, c.centre);
    EXPECT_EQ(f.width, c.nw);
    EXPECT_EQ(f.height, c.nh);
  }

  struct shadow_case {
    int long_edge, offset;
  } shadows[] = {{6000, 10}, {1200, 2}, {900, 2}, {899, 1}, {100, 1}};
  for (const auto& c : shadows) EXPECT_EQ(shadow_offset(c.long_edge), c.offset) << c.long_edge;
}

// Settings outside their range draw as their limit; near-zero angles and other spellings of
// "logo" and "center" are not special.
TEST(WatermarkClamps, DesignsThatMustDrawTheSame) {
  struct case_ {
    const char* name;
    void (*a)(WatermarkSpec&);
    void (*b)(WatermarkSpec&);
  } cases[] = {
      {"opacity 0 draws at 0.05", [](WatermarkSpec& s) { s.opacity = 0; }, [](WatermarkSpec& s) { s.opacity = 0.05f; }},
      {"opacity 1 draws at 0.9", [](WatermarkSpec& s) { s.opacity = 1; }, [](WatermarkSpec& s) { s.opacity = 0.9f; }},
      {"angle 120 draws at 90", [](WatermarkSpec& s) { s.angle = 120; }, [](WatermarkSpec& s) { s.angle = 90; }},
      {"angle -400 draws at -90", [](WatermarkSpec& s) { s.angle = -400; }, [](WatermarkSpec& s) { s.angle = -90; }},
      {"angle 0.005 is level", [](WatermarkSpec& s) { s.angle = 0.005f; }, [](WatermarkSpec& s) { s.angle = 0; }},
      {"spacing 0 draws at 0.2", [](WatermarkSpec& s) { s.spacing = 0; }, [](WatermarkSpec& s) { s.spacing = 0.2f; }},
      {"spacing 9 draws at 4", [](WatermarkSpec& s) { s.spacing = 9; }, [](WatermarkSpec& s) { s.spacing = 4; }},
      {"Center tiles", [](WatermarkSpec& s) { s.layout = "Center"; }, [](WatermarkSpec& s) { s.layout = "tile"; }},
      {"LOGO draws the text", [](WatermarkSpec& s) { s.kind = "LOGO"; }, [](WatermarkSpec& s) { s.kind = "text"; }},
      {"Logo draws the text", [](WatermarkSpec& s) { s.kind = "Logo"; }, [](WatermarkSpec& s) { s.kind = "text"; }},
  };
  const rgb_image photo = flat(400, 260, 90);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatermarkSpec a = text_design(), b = text_design();
    a.logo = b.logo = "/no/such/logo.png";
    c.a(a);
    c.b(b);
    const rgb_image drawn = marked(photo, a);
    EXPECT_GT(changed(photo, drawn).width(), 0) << "something was drawn";
    EXPECT_EQ(drawn.data, marked(photo, b).data);
  }
  // The comparison can tell settings apart at all.
  EXPECT_NE(marked(photo, text_design("tile", 30, 0.3f)).data, marked(photo, text_design("tile", 30, 0.6f)).data);
  EXPECT_NE(marked(photo, text_design("tile", 0)).data, marked(photo, text_design("tile", 0.01f)).data);

  const mark_style clamped = style_of(text_design("tile", -0.009f, 7));
  EXPECT_FALSE(clamped.rotated);
  EXPECT_FLOAT_EQ(clamped.opacity, 0.9f);
}

// ---- blend ----

TEST(WatermarkBlend, MixesByOpacityAndAlphaAndSkipsWhatFallsOutside) {
  rgb_image photo = flat(3, 2, 100);
  rgba_image image(2, 2);
  const std::uint8_t px[4][4] = {{200, 0, 255, 255}, {200, 200, 200, 0}, {0, 255, 200, 128}, {255, 255, 255, 255}};
  for (int i = 0; i < 4; ++i) std::copy(px[i], px[i] + 4, image.data.data() + i * 4);

  blend(photo, image, 1, 0, 0.5f);
  // k = 0.5 × 255 / 255: halfway, rounded.
  EXPECT_EQ(std::vector<int>(photo.at(1, 0), photo.at(1, 0) + 3), (std::vector<int>{150, 50, 178}));
  // Alpha 0 leaves the photo alone.
  EXPECT_EQ(std::vector<int>(photo.at(2, 0), photo.at(2, 0) + 3), (std::vector<int>{100, 100, 100}));
  // k = 0.5 × 128 / 255 = 0.251: 100 → 75, 139, 125.
  EXPECT_EQ(std::vector<int>(photo.at(1, 1), photo.at(1, 1) + 3), (std::vector<int>{75, 139, 125}));
  EXPECT_EQ(std::vector<int>(photo.at(2, 1), photo.at(2, 1) + 3), (std::vector<int>{178, 178, 178}));
  EXPECT_EQ(std::vector<int>(photo.at(0, 0), photo.at(0, 0) + 3), (std::vector<int>{100, 100, 100}));

  // Partly or wholly outside, on every side: only the overlap changes.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{-1, -1}, {2, 1}, {-5, 0}, {0, 7}}) {
    rgb_image p = flat(3, 2, 100);
    blend(p, image, x, y, 0.9f);
    int touched = 0;
    for (int yy = 0; yy < 2; ++yy)
      for (int xx = 0; xx < 3; ++xx) touched += p.at(xx, yy)[0] != 100;
    const int overlap_w = std::max(0, std::min(x + 2, 3) - std::max(x, 0));
    const int overlap_h = std::max(0, std::min(y + 2, 2) - std::max(y, 0));
    EXPECT_LE(touched, overlap_w * overlap_h) << x << "," << y;
  }
  rgb_image corner = flat(3, 2, 100);
  blend(corner, image, -1, -1, 0.5f);  // only the image's bottom-right pixel lands, at (0, 0)
  EXPECT_EQ(corner.at(0, 0)[0], 178);
  EXPECT_EQ(corner.at(1, 0)[0], 100);
}

// ---- where the mark lands ----

TEST(WatermarkPlacement, ACentredMarkSitsInTheMiddleAndTurnsCounterClockwise) {
  const rgb_image photo = flat(900, 600, 60);
  const rgb_image level = marked(photo, text_design("center", 0));
  const box b = changed(photo, level);
  ASSERT_GT(b.width(), 0);
  EXPECT_NEAR((b.left + b.right) / 2.0, 450, 3);
  EXPECT_NEAR((b.top + b.bottom) / 2.0, 300, 3);
  EXPECT_GT(b.width(), 300) << "a 67 px line of text";
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {899, 0}, {0, 599}, {899, 599}})
    EXPECT_TRUE(same_pixel(photo, level, x, y)) << x << "," << y;

  // Tilted up: the right end is higher (a smaller row) than the left end; tilted down, lower.
  const rgb_image up = marked(photo, text_design("center", 30));
  const rgb_image down = marked(photo, text_design("center", -30));
  const box bu = changed(photo, up);
  EXPECT_GT(bu.height(), b.height() + 100);
  EXPECT_NEAR((bu.left + bu.right) / 2.0, 450, 4);
  EXPECT_NEAR((bu.top + bu.bottom) / 2.0, 300, 4);
  EXPECT_LT(mean_changed_row(photo, up, 600, 900), mean_changed_row(photo, up, 0, 300) - 50);
  EXPECT_GT(mean_changed_row(photo, down, 600, 900), mean_changed_row(photo, down, 0, 300) + 50);
  EXPECT_TRUE(same_pixel(photo, up, 0, 0));
  EXPECT_TRUE(same_pixel(photo, up, 899, 599));
}

TEST(WatermarkPlacement, ATiledMarkCoversThePhotoAtAnyAngle) {
  for (const float angle : {0.0f, 30.0f, -90.0f}) {
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{900, 600}, {400, 1000}}) {
      SCOPED_TRACE(testing::Message() << angle << "° on " << w << " x " << h);
      const rgb_image photo = flat(w, h, 200);
      const rgb_image drawn = marked(photo, text_design("tile", angle));
      // Every ninth of the photo has some of the mark.
      for (int gy = 0; gy < 3; ++gy)
        for (int gx = 0; gx < 3; ++gx) {
          bool any = false;
          for (int y = gy * h / 3; !any && y < (gy + 1) * h / 3; ++y)
            for (int x = gx * w / 3; !any && x < (gx + 1) * w / 3; ++x) any = !same_pixel(photo, drawn, x, y);
          EXPECT_TRUE(any) << "part " << gx << "," << gy;
        }
    }
  }
}

// The grid is read in place rather than drawn whole, so a slip in its rows, their alternate shift
// or its edges shows here against marks blended one by one.
TEST(WatermarkPlacement, ALevelGridIsTheMarkRepeatedWholeWithAlternateRowsShifted) {
  scratch dir;
  WatermarkSpec s = text_design("tile", 0, 0.5f);
  s.kind = "logo";
  s.white = false;
  // 30 × 20 fits its tiled box on 200 × 80 exactly, so the mark is the logo as it is.
  s.logo = write_logo(dir, "logo.png", 30, 20, {200, 40, 10, 200}).string();
  auto mark = Mark::load(s);
  ASSERT_TRUE(mark) << mark.error().text;
  const rgba_image m = mark->image_for(200, 80, false, false);
  ASSERT_EQ(m.width, 30);
  ASSERT_EQ(m.height, 20);

  // Steps 30 + 0.9 × 30 = 57 across and 20 + 1.4 × 20 = 48 down, over a square of side 218 (the
  // diagonal, 215.4, rounded up, + 2) centred on the photo, so at (−9, −69). Its rows of marks
  // start 24 above it: on the photo at y = 3 (an even row, marks from x = −9) and y = 51 (odd,
  // shifted 28 left, from x = −37).
  rgb_image want = flat(200, 80, 30);
  for (const int x : {-9, 48, 105, 162}) blend(want, m, x, 3, 0.5f);
  for (const int x : {-37, 20, 77, 134, 191}) blend(want, m, x, 51, 0.5f);
  EXPECT_EQ(marked(flat(200, 80, 30), s).data, want.data);
}

TEST(WatermarkPlacement, OnePreparedMarkServesSeveralThreadsAtOnce) {
  const WatermarkSpec design = text_design("tile", 30);
  auto mark = Mark::load(design);
  ASSERT_TRUE(mark);
  // Photo sizes that need the text at different sizes, so the threads lay it out side by side.
  const std::vector<std::pair<int, int>> sizes = {{640, 480}, {800, 300}, {300, 900}, {1000, 700}};
  std::vector<rgb_image> alone, together(sizes.size());
  for (const auto& [w, h] : sizes) {
    alone.push_back(flat(w, h, 120));
    apply_mark(alone.back(), *mark, design);
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      threads.emplace_back([&, i] {
        together[i] = flat(sizes[i].first, sizes[i].second, 120);
        apply_mark(together[i], *mark, design);
      });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(together[i].data, alone[i].data) << i;
  }
}

// ---- the marks themselves ----

TEST(WatermarkText, TheOutlinedTextFitsItsPaddingAndHasTheLineHeightAsked) {
  auto mark = Mark::load(text_design());
  ASSERT_TRUE(mark) << mark.error().text;
  EXPECT_FALSE(mark->is_logo());
  // 192 px text, R = 10, P = 22.
  const rgba_image m = mark->image_for(6000, 4000, false, true);
  const int r = 10, p = 22;
  auto row_has_ink = [&](int y) {
    for (int x = 0; x < m.width; ++x)
      if (m.at(x, y)[3]) return true;
    return false;
  };
  auto col_has_ink = [&](int x) {
    for (int y = 0; y < m.height; ++y)
      if (m.at(x, y)[3]) return true;
    return false;
  };
  // The shadow reaches R beyond the text on every side and no further: nothing is cut off.
  for (int y = 0; y < p - r; ++y) EXPECT_FALSE(row_has_ink(y)) << "row " << y;
  for (int y = m.height - (p - r); y < m.height; ++y) EXPECT_FALSE(row_has_ink(y)) << "row " << y;
  EXPECT_TRUE(row_has_ink(p - r));
  EXPECT_TRUE(row_has_ink(m.height - (p - r) - 1));
  EXPECT_FALSE(col_has_ink(0));
  EXPECT_FALSE(col_has_ink(m.width - 1));
  // Capitals stand about 0.62 of the line height in a sans: the font is scaled by ascent minus
  // descent, not by its em.
  const int th = m.height - 2 * p;
  EXPECT_GE(th, 0.58 * 192);
  EXPECT_LE(th, 0.67 * 192);
  EXPECT_GT(m.width - 2 * p, 5 * th) << "fourteen characters on one line";

  // White text over its dark shadow of alpha 150.
  int white = 0, shade = 0;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const std::uint8_t* px = m.at(x, y);
      white += px[0] == 255 && px[1] == 255 && px[2] == 255 && px[3] == 255;
      shade += px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 150;
    }
  EXPECT_GT(white, 1000);
  EXPECT_GT(shade, 1000);

  // The small end: 16 px text with R = 1 and P = 4 keeps the same shape.
  const rgba_image small = mark->image_for(300, 200, false, true);
  EXPECT_GE(small.height - 8, 0.58 * 16);
  EXPECT_LE(small.height - 8, 0.67 * 16 + 2);  // whole pixels at both ends
}

TEST(WatermarkText, BlankTextAndMissingLogosGiveTheirMessages) {
  for (const char* text : {"", "   ", " \t\n ", "\xC2\xA0\xE3\x80\x80"}) {
    WatermarkSpec s = text_design();
    s.text = text;
    auto mark = Mark::load(s);
    ASSERT_FALSE(mark);
    EXPECT_EQ(mark.error().text, "The watermark text is empty.");
  }

  scratch dir;
  {
    std::ofstream(dir / "notes.png") << "not an image";
  }
  for (const fs::path& logo : {dir / "missing.png", dir / "notes.png"}) {
    SCOPED_TRACE(logo);
    WatermarkSpec s = text_design();
    s.kind = "logo";
    s.logo = logo.string();
    auto mark = Mark::load(s);
    ASSERT_FALSE(mark);
    const std::string& t = mark.error().text;
    EXPECT_EQ(t.rfind("Couldn't read the watermark logo (", 0), 0u) << t;
    EXPECT_GT(t.size(), std::string("Couldn't read the watermark logo (). Use a PNG or JPEG.").size()) << t;
    EXPECT_TRUE(t.ends_with("). Use a PNG or JPEG.")) << t;
  }
}

// The logo as the setting carries it to every computer that makes proofs: its bytes, in a data URL.
TEST(WatermarkLogo, ALogoInTheDesignDrawsAsFromItsFileOnAComputerWithoutIt) {
  scratch dir;
  WatermarkSpec s = text_design("center", 0);
  s.kind = "logo";
  s.white = false;
  const fs::path file = write_logo(dir, "logo.png", 30, 20, {200, 40, 10, 200});
  s.logo = file.string();
  const rgb_image from_file = marked(flat(200, 80, 30), s);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  fs::remove(file);
  s.logo = "data:image/png;base64," + fw::base64_encode(bytes);
  EXPECT_EQ(marked(flat(200, 80, 30), s).data, from_file.data);

  for (const std::string& bad : std::vector<std::string>{"data:image/png;base64,@@@@",
                                                          "data:image/png;base64," + fw::base64_encode("not an image")}) {
    SCOPED_TRACE(bad);
    s.logo = bad;
    auto mark = Mark::load(s);
    ASSERT_FALSE(mark);
    EXPECT_TRUE(mark.error().text.starts_with("Couldn't read the watermark logo (")) << mark.error().text;
    EXPECT_TRUE(mark.error().text.ends_with("). Use a PNG or JPEG.")) << mark.error().text;
  }
}

TEST(WatermarkLogo, WhiteLogoGetsAShadowAndKeepsItsAlpha) {
  scratch dir;
  // 30 × 20 on a 200 × 80 photo fits its tiled box (30 × 20) exactly, so it is not resampled;
  // the shadow falls 1 px.
  WatermarkSpec s = text_design();
  s.kind = "logo";
  s.logo = write_logo(dir, "logo.png", 30, 20, {200, 40, 10, 200}).string();
  s.white = true;
  auto white = Mark::load(s);
  ASSERT_TRUE(white) << white.error().text;
  ASSERT_TRUE(white->is_logo());
  const std::uint8_t* made_white = white->logo().at(3, 3);
  EXPECT_EQ(std::vector<int>(made_white, made_white + 4), (std::vector<int>{255, 255, 255, 200}));

  const rgba_image m = white->image_for(200, 80, false, true);
  ASSERT_EQ(m.width, 32);
  ASSERT_EQ(m.height, 22);
  auto px = [&](int x, int y) { return std::vector<int>(m.at(x, y), m.at(x, y) + 4); };
  // The logo over nothing and over its shadow (alpha 200 × 0.45 = 90): each mixed by t = 200/255.
  EXPECT_EQ(px(0, 0), (std::vector<int>{200, 200, 200, 200}));
  EXPECT_EQ(px(5, 5), (std::vector<int>{200, 200, 200, 200}));
  // Shadow alone below and right of the logo, then nothing.
  EXPECT_EQ(px(30, 20), (std::vector<int>{0, 0, 0, 90}));
  EXPECT_EQ(px(30, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(31, 21), (std::vector<int>{0, 0, 0, 0}));

  // Without white: the logo in its own colours, scaled to its box (0.15 × 600 = 90 wide).
  s.white = false;
  auto plain = Mark::load(s);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(std::vector<int>(plain->logo().at(3, 3), plain->logo().at(3, 3) + 4), (std::vector<int>{200, 40, 10, 200}));
  const rgba_image big = plain->image_for(600, 400, false, false);
  EXPECT_EQ(big.width, 90);
  EXPECT_EQ(big.height, 60);
  // Lanczos overshoot aside, a flat logo stays flat.
  const std::uint8_t* mid = big.at(45, 30);
  EXPECT_NEAR(mid[0], 200, 2);
  EXPECT_NEAR(mid[1], 40, 2);
  EXPECT_NEAR(mid[3], 200, 2);

  // Drawn on a photo, a tiled logo lands all over it.
  const rgb_image photo = flat(600, 400, 30);
  const rgb_image drawn = marked(photo, s);
  const box b = changed(photo, drawn);
  EXPECT_LT(b.left, 60);
  EXPECT_GT(b.right, 540);
}

// ---- files and previews ----

TEST(WatermarkFile, RewritesTheJpegUprightWithTheMark) {
  fixtures::start();
  scratch dir;
  // Stored turned, with EXIF orientation 6: seen upright it is 600 × 400.
  const fs::path path = dir / "l-photo.jpg";
  fixtures::write_photo(path, 600, 400, 6);
  auto mark = Mark::load(text_design("center", 0, 0.9f));
  ASSERT_TRUE(mark);
  ASSERT_TRUE(watermark_file(path.string(), *mark, text_design("center", 0, 0.9f)));

  const decoded out = decode_image(fixtures::load(path));
  ASSERT_EQ(out.width, 600);
  ASSERT_EQ(out.height, 400);
  // The quarters are where a viewer shows them, so the mark is level on the photo as seen.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{20, 20}, {580, 20}, {20, 380}, {580, 380}}) {
    const auto want = fixtures::seen(x, y, 600, 400);
    expect_near(out.at(x, y), {want[0], want[1], want[2]}, 12, std::to_string(x) + "," + std::to_string(y));
  }
  // The white text at 0.9 over the red quarter, just left of the middle.
  bool lightened = false;
  for (int x = 200; x < 300 && !lightened; ++x)
    for (int y = 190; y < 200 && !lightened; ++y) lightened = out.at(x, y)[1] > 120;
  EXPECT_TRUE(lightened);

  const auto missing = watermark_file((dir / "gone.jpg").string(), *mark, text_design());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Couldn't read " + (dir / "gone.jpg").string() + ": No such file or directory");
  {
    std::ofstream(dir / "bad.jpg") << "not a photo";
  }
  const auto unreadable = watermark_file((dir / "bad.jpg").string(), *mark, text_design());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text.rfind("Couldn't read " + (dir / "bad.jpg").string() + ": ", 0), 0u);
  EXPECT_GT(unreadable.error().text.size(), ("Couldn't read " + (dir / "bad.jpg").string() + ": ").size());
}

TEST(WatermarkPreview, WithoutAPhotoItDrawsOnTheWarmGreyBackdrop) {
  fixtures::start();
  const rgb_image backdrop = preview_backdrop();
  ASSERT_EQ(backdrop.width, 1200);
  ASSERT_EQ(backdrop.height, 800);
  struct point {
    int x, y;
    std::array<int, 3> rgb;
  } points[] = {
      {0, 0, {235, 231, 225}},
      {1199, 799, {15, 11, 5}},
      {600, 0, {132, 128, 122}},
      {0, 799, {220, 216, 210}},
      {1140, 400, {32, 28, 22}},  // 235 − 194.75 − 7.5 = 32.75
  };
  for (const auto& p : points) {
    const std::uint8_t* px = backdrop.at(p.x, p.y);
    EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), p.rgb) << p.x << "," << p.y;
  }

  // A centred level mark leaves the corners as the backdrop has them, give or take the JPEG.
  auto url = watermark_preview(text_design("center", 0, 0.9f), std::nullopt);
  ASSERT_TRUE(url) << url.error().text;
  const decoded out = decode_data_url(*url);
  ASSERT_EQ(out.width, 1200);
  ASSERT_EQ(out.height, 800);
  for (const auto& p : points) {
    if (p.x == 600) continue;
    expect_near(out.at(p.x, p.y), p.rgb, 4, std::to_string(p.x) + "," + std::to_string(p.y));
  }
  // In the middle the white text shows: some pixel there is far lighter than the backdrop's 130.
  int lightest = 0;
  for (int y = 380; y < 420; ++y)
    for (int x = 400; x < 800; ++x) lightest = std::max(lightest, out.at(x, y)[0]);
  EXPECT_GT(lightest, 200);

  // An empty src is no photo either.
  auto empty = watermark_preview(text_design("center", 0, 0.9f), std::string());
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(decode_data_url(*empty).width, 1200);
}

TEST(WatermarkPreview, APhotoIsScaledTo1200AndFailuresSayWhy) {
  fixtures::start();
  scratch dir;
  const fs::path photo = dir / "big.png";
  fixtures::write_photo(photo, 2400, 1600);
  auto url = watermark_preview(text_design(), photo.string());
  ASSERT_TRUE(url) << url.error().text;
  const decoded out = decode_data_url(*url);
  EXPECT_EQ(out.width, 1200);
  EXPECT_EQ(out.height, 800);

  const std::string missing = (dir / "gone.jpg").string();
  auto failed = watermark_preview(text_design(), missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text.rfind("Couldn't open " + missing + ": ", 0), 0u) << failed.error().text;

  // The mark is checked first: blank text fails before the photo is looked at.
  WatermarkSpec blank = text_design();
  blank.text = "  ";
  auto refused = watermark_preview(blank, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "The watermark text is empty.");

  // Its working copy is gone afterwards.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(e.path().filename().string().rfind("vl-wm-" + std::to_string(::getpid()) + "-", 0), 0u) << e.path();
}

}  // namespace
}  // namespace vistrel::studio
