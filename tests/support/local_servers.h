#pragma once
// How the tests' private servers start: tools/local-servers.json, which
// tests/e2e/harness.mjs and bench/e2e.py read too, so all start them alike.

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tc_test {

using Vars = std::map<std::string, std::string>;

// One server's entry: "xvfb", "pulseaudio" or "ingest". Throws when missing.
const nlohmann::json& local_server(const std::string& name);

// `text` with every {name} replaced from `vars`; throws on a name not in `vars`.
std::string fill(const std::string& text, const Vars& vars);
std::vector<std::string> fill_list(const nlohmann::json& list, const Vars& vars);
std::map<std::string, std::string> fill_env(const nlohmann::json& object, const Vars& vars);

// The entry's start_timeout_s.
std::chrono::milliseconds start_timeout(const nlohmann::json& entry);

}  // namespace tc_test
