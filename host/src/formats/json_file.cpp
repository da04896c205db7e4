#include "formats/json_file.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm47host {

namespace fs = std::filesystem;

nlohmann::json readJsonObject(const fs::path &path, std::uintmax_t maxBytes) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        throw std::runtime_error(fmt::format("{}: missing (or not a plain file)", path.string()));
    if (fs::file_size(path, ec) > maxBytes) throw std::runtime_error(fmt::format("{}: too large", path.string()));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error(fmt::format("{}: not a JSON object", path.string()));
    return j;
}

std::optional<nlohmann::json> tryReadJsonObject(const fs::path &path, std::uintmax_t maxBytes) {
    try {
        return readJsonObject(path, maxBytes);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
}

}  // namespace qm47host
