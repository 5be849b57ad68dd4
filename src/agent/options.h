#pragma once
// The agent's option table: names, defaults (the settings' values at registration), usage
// texts and which options stay out of the normal usage listing.
#include <string>
#include <vector>

#include "agent/settings.h"
#include "config/config.h"

namespace zurid::agent {

inline constexpr const char* kSynopsis =
    "Halvane's PostgreSQL query capture agent.\nSee --license for the terms governing your usage of this "
    "program.";
inline constexpr const char* kDefaultConfigFiles =
    "/etc/halvane/da-zurid-eduva.conf,/etc/halvane/global.conf";
inline constexpr const char* kEnvPrefix = "HV";

// The agent's version string ("1.6.706" in this build).
const char* AgentVersion();

// Options left out of the normal usage listing ("h" is hidden by the framework itself).
const std::vector<std::string>& HiddenOptions();

// Name, version, synopsis, default files and environment prefix of the agent.
void FillConfig(config::Config& cfg);

// Registers the four options registered before the rest of the table (their defaults are the
// settings' current values).
void RegisterEarlyOptions(config::Config& cfg, Settings& s);

// Hides the hidden options and registers the rest of the table, in table order.
void RegisterOptions(config::Config& cfg, Settings& s);

// A configuration object with the whole table registered over `s`, as start-up builds it.
void BuildAgentConfig(config::Config& cfg, Settings& s);

}  // namespace zurid::agent
