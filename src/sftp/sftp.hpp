#pragma once
// Everything put on the photographer's hosting and read back from it: eight commands, each with
// its own connection (SFTP, FTP or FTP with explicit TLS) under one remote base folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/call.hpp"
#include "fw/result.hpp"
#include "fw/utf8.hpp"

namespace vistrel::sftp {

struct SftpConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string basePath;
  // "ftp" or "ftps"; anything else, or none, is SFTP.
  std::optional<std::string> protocol;
  // The SSH key fingerprint the user accepted after the server's key changed.
  std::optional<std::string> trustKey;
};
void from_json(const nlohmann::json& j, SftpConfig& c);

struct UploadFile {
  std::string local;
  std::string remote;
  // Written to a hidden temporary beside the target and renamed over it once whole, as every
  // published file is, so a file a page already shows is never seen cut.
  bool replace = false;
};
void from_json(const nlohmann::json& j, UploadFile& f);

struct PublishFile {
  std::string path;
  std::string base64;
};
void from_json(const nlohmann::json& j, PublishFile& f);

struct ReadRequest {
  std::string path;
  std::uint64_t offset = 0;
};
void from_json(const nlohmann::json& j, ReadRequest& r);

struct ReadResult {
  std::uint64_t size = 0;
  std::string text;
};
template <class J>
void to_json(J& j, const ReadResult& r) {
  j = J{{"size", r.size}, {"text", r.text}};
}

// Path rules shared by every command.
std::string join(const std::string& base, const std::string& path);
bool has_dots(const std::string& path);
// A folder name that, joined onto the base, names the base itself or a folder above it: every
// segment empty or ".", or one segment "..". Blank names are not counted here (they are skipped).
bool names_base_or_above(const std::string& name);
// The host as written by the user, without blanks, scheme, port or path.
std::string clean_host(const std::string& host);
// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
using fw::lenient_utf8;
// The hidden temporary a replacement writes beside `target` (a path) with this tag. It keeps the
// extension, so a server still runs it rather than serving it as text: w.php → .w.tmp-{tag}.php,
// a name without one → .name.tmp-{tag}.
std::string temporary_for(const std::string& target, std::string_view tag);
// Whether the bare file name `name` is a temporary for the file named `target_name`, of any tag.
bool is_temporary_for(std::string_view name, std::string_view target_name);
// Where a live file steps aside while a server that won't replace a file in one step takes the
// new one: .w.old-{tag}.php beside w.php, the tag its temporary's.
std::string backup_for(const std::string& target, std::string_view tag);
// The file name and tag that the bare file name `name` is a backup of, if it is one.
struct backup_name {
  std::string target;
  std::string tag;
};
std::optional<backup_name> backup_owner(std::string_view name);

// What sftp_delete and sftp_remove_files do on an open connection, for a scripted remote to drive.
// remove_tree empties and removes the folder at `path` (a full remote path) and answers whether it
// was there.
class remote;
fw::result<bool> remove_tree(remote& r, const std::string& path);
fw::result<std::size_t> delete_folders(remote& r, const std::string& base, const std::vector<std::string>& folders);
fw::result<std::size_t> remove_files(remote& r, const SftpConfig& config, const std::vector<std::string>& files);

// The commands.
fw::result<std::size_t> sftp_upload(const SftpConfig& config, const std::string& job,
                                    const std::vector<UploadFile>& files, const fw::emitter& events);
fw::result<std::size_t> sftp_publish(const SftpConfig& config, const std::vector<PublishFile>& files);
fw::result<ReadResult> sftp_read(const SftpConfig& config, const std::string& path, std::uint64_t offset);
fw::result<std::vector<ReadResult>> sftp_read_many(const SftpConfig& config, const std::vector<ReadRequest>& reads);
fw::result<std::size_t> sftp_remove_files(const SftpConfig& config, const std::vector<std::string>& files);
fw::result<std::vector<std::string>> sftp_list_dirs(const SftpConfig& config, const std::string& folder);
fw::result<std::size_t> sftp_delete(const SftpConfig& config, const std::vector<std::string>& folders);
fw::result<std::string> sftp_test(const SftpConfig& config);

}  // namespace vistrel::sftp
