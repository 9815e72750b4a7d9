// Converting photos to JPEG with libvips: turned upright by their EXIF orientation, limited on
// the longer side but never enlarged, flattened to sRGB, and libvips' own text on failure.

#include "studio/images.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "image_fixtures.hpp"

namespace vistrel::studio {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

// Each test gets its own temporary directory, named by process id so that two test runs at once
// don't share files, and libvips is started before any image call. TearDown removes the whole
// tree, outputs included.
class Images : public testing::Test {
 protected:
  void SetUp() override {
    start();
    dir = fs::temp_directory_path() / ("vistrel-images-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

// Orientations 5 to 8 store the pixels turned, at 80 × 120, so a 120 × 80 result with seen() in
// every quarter shows that the turn was applied and not just copied from the stored size.
TEST_F(Images, EveryOrientationComesOutUprightWithoutItsTag) {
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const fs::path src = dir / ("o" + std::to_string(o) + ".jpg");
    write_photo(src, 120, 80, o);
    // Per the expectations below, a limit of 60 on 120 × 80 gives 60 × 40, and a limit of 0 leaves
    // the photo at its full 120 × 80.
    for (const std::uint32_t side : {60u, 0u}) {  // a limited copy, and a full-size conversion
      const fs::path out = dir / ("out-" + std::to_string(side) + ".jpg");
      ASSERT_TRUE(convert_to_jpeg(src, out, 92, side));
      const pixel_size size = dims(out);
      EXPECT_EQ(size.width, side ? 60u : 120u);
      EXPECT_EQ(size.height, side ? 40u : 80u);
      expect_upright(out);
      const image_ptr copy = load(out);
      // A type of 0 means the field is absent. The pixels are already upright, so a kept
      // orientation tag would make a viewer turn them a second time.
      EXPECT_EQ(vips_image_get_typeof(copy.get(), VIPS_META_ORIENTATION), 0u) << "the tag would turn it again";
      EXPECT_EQ(vips_image_get_typeof(copy.get(), VIPS_META_EXIF_NAME), 0u);
    }
  }
}

TEST_F(Images, LongerSideIsLimitedAndSmallPhotosAreNotEnlarged) {
  // The aspect ratio is kept and the short side rounded to nearest: 600 × 400 at 160 is 160 ×
  // 106.67, so 107; 390 × 300 at 200 is 200 × 153.8, so 154.
  struct case_ {
    const char* name;
    int w, h;
    std::uint32_t side;
    std::uint32_t out_w, out_h;
    const char* file = "in.png";
  } cases[] = {
      {"landscape", 400, 300, 200, 200, 150},
      {"portrait", 300, 400, 200, 150, 200},
      {"smaller than the limit", 50, 30, 2048, 50, 30},
      {"exactly the limit", 200, 100, 200, 200, 100},
      // Decoded at a fraction of their size first (a half, a quarter), never below the limit.
      {"a JPEG 3.75 times the limit", 600, 400, 160, 160, 107, "in.jpg"},
      {"a portrait JPEG 3.75 times the limit", 400, 600, 160, 107, 160, "in.jpg"},
      {"a JPEG five times the limit", 1000, 750, 200, 200, 150, "in.jpg"},
      {"a JPEG twice the limit", 400, 300, 200, 200, 150, "in.jpg"},
      {"a JPEG under twice the limit", 390, 300, 200, 200, 154, "in.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's extension picks the format save() writes, so the JPEG rows go through JPEG
    // decoding and the PNG rows don't.
    write_photo(dir / c.file, c.w, c.h);
    ASSERT_TRUE(convert_to_jpeg(dir / c.file, dir / "out.jpg", 82, c.side));
    const pixel_size size = dims(dir / "out.jpg");
    EXPECT_EQ(size.width, c.out_w);
    EXPECT_EQ(size.height, c.out_h);
  }
}

// Only the left half (x < 20) is opaque. Pixel (5, 10) must keep its blue, while (35, 10) must
// read white even though its stored colour is blue with alpha 0.
TEST_F(Images, OtherFormatsBecomeRgbJpegs) {
  // PNG with alpha: the transparent half becomes white.
  std::vector<std::uint8_t> px(40 * 20 * 4);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      std::uint8_t* p = &px[(y * 40 + x) * 4];
      p[0] = 20, p[1] = 20, p[2] = 220, p[3] = x < 20 ? 255 : 0;
    }
  save(from_bytes(px, 40, 20, 4), dir / "alpha.png");
  ASSERT_TRUE(convert_to_jpeg(dir / "alpha.png", dir / "alpha.jpg", 92, 0));
  const image_ptr flat = load(dir / "alpha.jpg");
  EXPECT_EQ(vips_image_get_bands(flat.get()), 3);
  EXPECT_TRUE(near(pixel(flat, 5, 10), blue));
  EXPECT_TRUE(near(pixel(flat, 35, 10), {255, 255, 255}));

  // TIFF (also 16 bits per channel) and WebP.
  write_photo(dir / "a.tif", 64, 48);
  image_ptr wide;
  {
    VipsImage* out = nullptr;
    // Multiplying by 257 maps 0..255 onto 0..65535 (255 × 257 = 65535). The cast stores this as
    // 16-bit, and the RGB16 interpretation makes libvips treat the bands as 16-bit colour.
    ASSERT_EQ(vips_linear1(stored_for(1, 64, 48).get(), &out, 257.0, 0.0, nullptr), 0);
    const image_ptr scaled(out);
    ASSERT_EQ(vips_cast(scaled.get(), &out, VIPS_FORMAT_USHORT, nullptr), 0);
    wide.reset(out);
    wide->Type = VIPS_INTERPRETATION_RGB16;
  }
  save(wide, dir / "b16.tif");
  write_photo(dir / "c.webp", 64, 48);
  for (const char* name : {"a.tif", "b16.tif", "c.webp"}) {
    SCOPED_TRACE(name);
    // A limit of 32 on 64 × 48 gives 32 × 24. Three bands of uchar show that 16-bit input comes
    // out as 8-bit RGB.
    ASSERT_TRUE(convert_to_jpeg(dir / name, dir / "out.jpg", 92, 32));
    const image_ptr out = load(dir / "out.jpg");
    EXPECT_EQ(vips_image_get_bands(out.get()), 3);
    EXPECT_EQ(vips_image_get_format(out.get()), VIPS_FORMAT_UCHAR);
    expect_upright(dir / "out.jpg");
  }
}

TEST_F(Images, HeicWhereLibheifCanWriteIt) {
  const image_ptr img = stored_for(1, 64, 48);
  if (vips_image_write_to_file(img.get(), (dir / "a.heic").c_str(), nullptr) != 0) {
    // The failed write leaves text in libvips' error buffer; clearing it keeps it from showing up
    // in a later check of that buffer.
    vips_error_clear();
    GTEST_SKIP() << "libheif here cannot encode HEIC";
  }
  ASSERT_TRUE(convert_to_jpeg(dir / "a.heic", dir / "out.jpg", 82, 32));
  EXPECT_EQ(dims(dir / "out.jpg").width, 32u);
  expect_upright(dir / "out.jpg");
}

TEST_F(Images, ColoursAreConvertedToUntaggedSrgb) {
  // A red given in Display P3 numbers, with the P3 profile: read naively it looks orange.
  VipsImage* out = nullptr;
  // vips_linear with a multiplier of 1 and offsets of 220, 20, 20 turns the zeroed bytes into sRGB
  // red. The ICC transform then rewrites that red from sRGB into P3 numbers.
  const image_ptr srgb_red = from_bytes(std::vector<std::uint8_t>(16 * 16 * 3, 0), 16, 16, 3);
  ASSERT_EQ(vips_linear(srgb_red.get(), &out, std::array{1.0, 1.0, 1.0}.data(), std::array{220.0, 20.0, 20.0}.data(), 3,
                        "uchar", TRUE, nullptr),
            0);
  image_ptr red_image(out);
  ASSERT_EQ(vips_icc_transform(red_image.get(), &out, "p3", "input_profile", "srgb", nullptr), 0) << vips_error_buffer();
  save(image_ptr(out), dir / "p3.jpg", "[Q=100]");
  // Both the shrinking path (8) and the full-size path (0) must drop the profile and land within
  // 12 of sRGB red. That tolerance is tighter than the default 40, so a read that ignores the
  // profile fails.
  for (const std::uint32_t side : {8u, 0u}) {
    ASSERT_TRUE(convert_to_jpeg(dir / "p3.jpg", dir / "out.jpg", 100, side));
    const image_ptr copy = load(dir / "out.jpg");
    EXPECT_EQ(vips_image_get_typeof(copy.get(), VIPS_META_ICC_NAME), 0u);
    EXPECT_TRUE(near(pixel(copy, 4, 4), red, 12)) << pixel(copy, 4, 4)[1];
  }
}

TEST_F(Images, QualityIsTheOneAskedFor) {
  // Noise, so the encoder's quality shows in the size.
  std::vector<std::uint8_t> px(200 * 200 * 3);
  unsigned s = 1;
  // A linear congruential generator seeded with 1; unsigned overflow wraps. Noise barely
  // compresses, so the file size follows the encoder's quality.
  for (auto& b : px) b = static_cast<std::uint8_t>((s = s * 1103515245 + 12345) >> 16);
  save(from_bytes(px, 200, 200, 3), dir / "noise.png");
  ASSERT_TRUE(convert_to_jpeg(dir / "noise.png", dir / "q72.jpg", 72, 0));
  ASSERT_TRUE(convert_to_jpeg(dir / "noise.png", dir / "q92.jpg", 92, 0));
  // 13/10 makes the check that q92 is more than 1.3 times the size of q72 in integer arithmetic.
  EXPECT_GT(fs::file_size(dir / "q92.jpg"), fs::file_size(dir / "q72.jpg") * 13 / 10);
}

TEST_F(Images, UnreadablePhotosFailWithLibvipsText) {
  std::ofstream(dir / "garbage.jpg") << "not a photo at all";
  write_photo(dir / "whole.jpg", 300, 200);
  {
    std::ifstream in(dir / "whole.jpg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The first half of a valid JPEG keeps its header, so the size is readable but the pixels are
    // not.
    std::ofstream(dir / "cut.jpg", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  for (const char* name : {"garbage.jpg", "cut.jpg", "missing.jpg"}) {
    // Each bad file is tried both with and without a limit, since the two settings may read the
    // file differently.
    for (const std::uint32_t side : {100u, 0u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(side));
      const auto r = convert_to_jpeg(dir / name, dir / "out.jpg", 82, side);
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().text.empty());
      EXPECT_NE(r.error().text.back(), '\n') << "trimmed";
      // The conversion must read and clear libvips' error buffer, so a later failure doesn't carry
      // this one's text.
      EXPECT_EQ(vips_error_buffer(), std::string()) << "read and cleared";
    }
  }
  // dims() gives 0 for a file it can't read, while the cut JPEG still reports its width from the
  // intact header.
  EXPECT_EQ(dims(dir / "garbage.jpg").width, 0u);
  EXPECT_EQ(dims(dir / "missing.jpg").height, 0u);
  EXPECT_EQ(dims(dir / "cut.jpg").width, 300u) << "the size is in the header";
  const auto r = convert_to_jpeg(dir / "garbage.jpg", dir / "out.jpg", 82, 100);
  EXPECT_NE(r.error().text.find("garbage.jpg"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace vistrel::studio
