#pragma once
// The galleries' file work on this computer: listing a folder's photos, making the web-size
// copies (watermarked for proofs), packing photos into a ZIP, removing the working copies, making
// folders, saving files the front end made, and the desktop's folder and logo choosers.
//
// Working copies live in the job folder: the cache folder, "galleries", then the caller's job.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/call.hpp"
#include "fw/result.hpp"
#include "studio/watermark.hpp"

namespace vistrel::studio {

// Records that travel to the page keep their keys in the order declared (with
// nlohmann::ordered_json).

struct ImageFile {
  std::string path;
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;  // ms since 1970; 0 when unknown or earlier
};
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const ImageFile& f) {
  j = J{{"path", f.path}, {"name", f.name}, {"bytes", f.bytes}, {"modified", f.modified}};
}

struct ResizeJob {
  std::string src;
  std::string key;  // the name the copies are made under
};
void from_json(const nlohmann::json& j, ResizeJob& r);

struct Resized {
  std::string key;
  std::string large;
  std::string thumb;
  std::optional<std::string> full;
  std::uint32_t width = 0;  // of the large copy
  std::uint32_t height = 0;
};
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const Resized& r) {
  j = J{{"key", r.key},     {"large", r.large}, {"thumb", r.thumb}, {"full", nullptr},
        {"width", r.width}, {"height", r.height}};
  if (r.full) j["full"] = *r.full;
}

struct ZipItem {
  std::string src;
  std::string name;  // inside the archive, with or without ".jpg"
};
void from_json(const nlohmann::json& j, ZipItem& z);

struct ZipResult {
  std::string path;
  std::uint64_t bytes = 0;
};
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const ZipResult& z) {
  j = J{{"path", z.path}, {"bytes", z.bytes}};
}

// A name joined onto a folder of ours: not empty, no "/", no "..", no NUL byte.
bool bad_name(const std::string& name);
// A job's folder of working copies: the cache folder, "galleries", then the job.
std::filesystem::path job_folder(const std::string& job);
// Lower case for comparing names: Unicode where the text is valid UTF-8, else ASCII only.
std::string lower_name(const std::string& s);
// Without white space at either end.
std::string trim(const std::string& s);
// "~/x" becomes $HOME/x when HOME is set; anything else (a lone "~" too) stays as it is.
std::string expand_home(const std::string& path);

// The commands. list_images, clear_resized, make_dir and save_file answer inside the call;
// the others run on the worker pool (any thread). resize_images and zip_photos (copies.cpp)
// run in the helper process, which has the image libraries.
// Photos whose names aren't UTF-8 are left out: no path the page can hold would name them.
fw::result<std::vector<ImageFile>> list_images(const std::string& dir);
fw::result<std::vector<Resized>> resize_images(const std::string& job, const std::vector<ResizeJob>& items,
                                               std::uint32_t largePx, std::uint32_t thumbPx, bool full,
                                               const std::optional<WatermarkSpec>& watermark, const fw::emitter& events);
fw::result<void> clear_resized(const std::string& job);
fw::result<ZipResult> zip_photos(const std::string& job, const std::vector<ZipItem>& items,
                                 const std::string& fileName, const fw::emitter& events);
fw::result<std::string> make_dir(const std::string& path);
fw::result<std::string> save_file(const std::string& path, const std::string& base64);
fw::result<std::optional<std::string>> pick_folder(const std::string& prompt);
// The chosen logo as a data URL of its bytes ("data:image/png;base64,…"), for the watermark
// setting to carry to every computer; nothing when nothing was chosen.
fw::result<std::optional<std::string>> pick_watermark_logo();

}  // namespace vistrel::studio
