#pragma once
// The updater bridge: "configured", "check" and "install" over one updater. The update a check
// found stays here; install takes nothing from the page, so a page can't name another file.
// While installing it sends "updater:started" {contentLength}, "updater:progress" {chunkLength}
// and "updater:finished" {} to the page that asked.

#include <memory>

#include "fw/bridge.hpp"
#include "fw/task_pool.hpp"
#include "fw/updater.hpp"

namespace fw {

std::unique_ptr<bridge> make_updater_bridge(task_pool& pool, std::shared_ptr<updater> u);

}  // namespace fw
