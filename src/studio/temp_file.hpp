#pragma once
// Files are written beside their target under a temporary name and renamed over it once whole,
// so a failure, a stop or a crash never leaves a half-written file where a finished one belongs.

#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace vistrel::studio {

// A temporary file beside `target`, hidden (a leading dot; ".NAME.part-PID-N-RANDOM"), so folder
// listings skip it. It is
// removed when its owner goes unless commit() renamed it over the target. Nothing is created
// here: the writer creates the file at path().
class temp_file {
 public:
  explicit temp_file(const std::string& target);
  ~temp_file();
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Creates the file at path() (it must not exist yet) holding exactly `bytes`; fails with the
  // system's text.
  fw::result<void> write(std::string_view bytes) const;
  const std::string& target() const noexcept { return target_; }

  // Puts the finished file in the target's place in one step; fails with the system's text.
  fw::result<void> commit();
  // The same, for files that must survive a power cut whole: the file's data reaches the disk
  // before the rename, and the rename before this answers (the folder is synced after it).
  fw::result<void> commit_synced();

 private:
  std::string target_;
  std::string path_;
  bool committed_ = false;
};

// fsync of a file or a folder by path; fails with the system's text.
fw::result<void> sync_path(const std::string& path);

// Removes every temporary file this process still has open, for a process that is about to end
// while work is still running. Any thread.
void remove_temp_files() noexcept;

}  // namespace vistrel::studio
