// The page templates and static files built into the executable.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::webui {

// (page name, template text): "base.html", "status.html", ...
const std::vector<std::pair<std::string, std::string>>& PageTemplates();
// (path below the assets folder, bytes): "static/tokens.css", ...
const std::vector<std::pair<std::string, std::string>>& StaticFiles();

}  // namespace tarnwick::webui
