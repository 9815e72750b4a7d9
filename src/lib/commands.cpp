// The command table. The commands bound to helper::forward need the image, mail-parsing, XML,
// archive or calendar libraries and run in the helper process (src/helper), which binds them there.

#include "backup/backup.hpp"
#include "export/export.hpp"
#include "helper/helper.hpp"
#include "inbox/inbox.hpp"
#include "insta/insta.hpp"
#include "lib/dispatch.hpp"
#include "mail/mail.hpp"
#include "secrets/secrets.hpp"
#include "sftp/sftp.hpp"
#include "studio/oauth.hpp"
#include "studio/photos.hpp"
#include "sync/sync.hpp"

namespace vistrel::lib {
namespace {

// Each entry gives the name the page calls, its kind and the function that answers it. bound<Fn,
// keys> reads the listed keys from the argument object into Fn's parameters in order, so sftp_read
// gets config, path and offset. The static_assert in bound rejects an entry whose key count
// differs from Fn's parameter count, not counting a trailing emitter. A missing or wrongly typed
// key is rejected with the invalid args text before Fn runs. Only imap_watch sets where::at_once;
// every other entry runs on the task pool.
constexpr command table[] = {
    {"secret_get", kind::call, bound<&secrets::secret_get, "key">},
    {"secret_set", kind::call, bound<&secrets::secret_set, "key", "value">},
    {"secret_delete", kind::call, bound<&secrets::secret_delete, "key">},
    {"sftp_upload", kind::task, bound<&sftp::sftp_upload, "config", "job", "files">},
    {"sftp_publish", kind::task, bound<&sftp::sftp_publish, "config", "files">},
    {"sftp_read", kind::task, bound<&sftp::sftp_read, "config", "path", "offset">},
    {"sftp_read_many", kind::task, bound<&sftp::sftp_read_many, "config", "reads">},
    {"sftp_remove_files", kind::task, bound<&sftp::sftp_remove_files, "config", "files">},
    {"sftp_list_dirs", kind::task, bound<&sftp::sftp_list_dirs, "config", "folder">},
    {"sftp_delete", kind::task, bound<&sftp::sftp_delete, "config", "folders">},
    {"sftp_test", kind::task, bound<&sftp::sftp_test, "config">},
    {"imap_test", kind::task, bound<&inbox::imap_test, "config">},
    {"imap_fetch", kind::task, helper::forward},
    {"imap_search_from", kind::task, helper::forward},
    // Only starts or replaces the watcher's thread; in arrival order, so the last call wins.
    {"imap_watch", kind::call, bound<&inbox::imap_watch, "config">, where::at_once},
    {"smtp_send", kind::task, bound<&mail::smtp_send, "config", "email">},
    {"smtp_test", kind::task, bound<&mail::smtp_test, "config">},
    {"uspto_trademarks_day", kind::task, helper::forward},
    {"read_instagram_export", kind::task, helper::forward},
    {"pick_zip", kind::task, bound<&insta::pick_zip, "prompt">},
    {"oauth_loopback", kind::task, bound<&studio::oauth_loopback, "url", "timeoutSecs">},
    {"apple_calendar", kind::task, helper::forward},
    {"watermark_preview", kind::task, helper::forward},
    {"list_images", kind::call, bound<&studio::list_images, "dir">},
    {"resize_images", kind::task, helper::forward},
    {"clear_resized", kind::call, bound<&studio::clear_resized, "job">},
    {"zip_photos", kind::task, helper::forward},
    {"make_dir", kind::call, bound<&studio::make_dir, "path">},
    {"save_file", kind::call, bound<&studio::save_file, "path", "base64">},
    {"pick_folder", kind::task, bound<&studio::pick_folder, "prompt">},
    {"pick_watermark_logo", kind::task, bound<&studio::pick_watermark_logo>},
    {"sync_list", kind::call, bound<&sync::sync_list, "root", "dir">},
    {"sync_read", kind::call, bound<&sync::sync_read, "root", "path", "offset">},
    {"sync_write", kind::call, bound<&sync::sync_write, "root", "path", "text">},
    {"sync_remove", kind::call, bound<&sync::sync_remove, "root", "path">},
    {"sync_computer_name", kind::call, bound<&sync::sync_computer_name>},
    {"sync_default_folder", kind::call, bound<&sync::sync_default_folder>},
    {"save_export", kind::call, bound<&exports::save_export, "folder", "files">},
    {"backup_tmp_path", kind::call, bound<&backup::backup_tmp_path>},
    // A whole copy of the database: long on a large one.
    {"backup_store", kind::task, bound<&backup::backup_store, "tmp", "folder", "name", "keep", "unique", "spare">},
    {"backup_list", kind::call, bound<&backup::backup_list, "folder">},
    {"backup_default_folder", kind::call, bound<&backup::backup_default_folder>},
    {"restore_db", kind::task, bound<&backup::restore_db, "file">},
};

}  // namespace

// The table is a constexpr array at namespace scope, so this span and every command pointer that
// find_command returns stay valid for the whole run, which the jobs dispatch queues rely on.
// find_command scans it from the front and returns the first exact match, so when a name appears
// twice only its first entry is ever reached.
std::span<const command> commands() { return table; }

}  // namespace vistrel::lib
