#pragma once
// The SQL bridge: "sqlite:NAME" databases in one folder, each on its own connection and thread.

#include <filesystem>
#include <memory>

#include "fw/bridge.hpp"

namespace fw {

std::unique_ptr<bridge> make_sql_bridge(std::filesystem::path folder);

}  // namespace fw
