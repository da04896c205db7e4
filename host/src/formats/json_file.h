// A JSON object read from a file a study wrote (summary.json, its verdicts, its list of files):
// only a plain file (never through a symlink), of a bounded size, holding one JSON object.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm47host {

// Throws std::runtime_error naming the file: missing or not a plain file, too large, not a
// JSON object.
nlohmann::json readJsonObject(const std::filesystem::path &path, std::uintmax_t maxBytes);

// The same, or nothing where the file is not one.
std::optional<nlohmann::json> tryReadJsonObject(const std::filesystem::path &path, std::uintmax_t maxBytes);

}  // namespace qm47host
