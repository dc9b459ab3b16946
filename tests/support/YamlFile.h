#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

// YAML files read by libyaml, a parser of its own, as the tools that read exported files see them.
namespace testsupport {

// The first document of the file as JSON: mappings as objects, sequences as arrays, and each
// unquoted scalar as YAML's core schema takes it (an integer, a floating-point number, true or
// false, null), any other as a string. Throws std::runtime_error, naming the line, when the file
// cannot be read or is not YAML.
nlohmann::json readYamlFile(std::filesystem::path const& path);

}  // namespace testsupport
