// The helper's command table: the commands that run in the helper process, bound to their
// functions, and the helper's own operations for the window's process.

#include "helper/helper.hpp"

#include "inbox/inbox.hpp"
#include "insta/insta.hpp"
#include "leads/trademarks.hpp"
#include "studio/calendar.hpp"
#include "studio/images.hpp"
#include "studio/photos.hpp"
#include "studio/watermark.hpp"

namespace vistrel::helper {
namespace {

using lib::bound;
using lib::kind;

constexpr lib::command table[] = {
    {"resize_images", kind::task, bound<&studio::resize_images, "job", "items", "largePx", "thumbPx", "full", "watermark">},
    {"zip_photos", kind::task, bound<&studio::zip_photos, "job", "items", "fileName">},
    {"watermark_preview", kind::task, bound<&studio::watermark_preview, "spec", "src">},
    {"read_instagram_export", kind::task, bound<&insta::read_instagram_export, "path">},
    {"uspto_trademarks_day", kind::task, bound<&leads::uspto_trademarks_day, "day", "state", "since">},
    {"imap_fetch", kind::task, bound<&inbox::imap_fetch, "config", "sinceUid", "uidValidity", "sinceDate", "known">},
    {"imap_search_from", kind::task, bound<&inbox::imap_search_from, "config", "addresses", "sinceDate">},
    {"apple_calendar", kind::task, bound<&studio::apple_calendar, "args">},
    // Whether a file decodes as an image: the logo chooser runs in the window's process.
    {"decodes", kind::task, bound<&studio::decodes, "path">},
};

}  // namespace

std::span<const lib::command> work_commands() { return table; }

}  // namespace vistrel::helper
