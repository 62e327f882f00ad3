// Which journal a command means: --journal, else the station file's, else the
// default in the state folder.
#pragma once

#include <filesystem>
#include <string>

#include "service/config.hpp"

namespace dartline::tools {

std::filesystem::path JournalPathOf(const std::string& option,
                                    const service::StationConfig& config);

}  // namespace dartline::tools
