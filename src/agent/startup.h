#pragma once

#include "config/config_store.h"

namespace tavix::agent {

// Start-up, in this order: parse the command line (usage and exit 0 on -h,
// the error, the usage and exit 2 on a bad flag); point the log at the system
// log ("tavix", priority 5) and, with -v, at standard output instead (it
// stays on standard error when no system log is reached); create
// "tavix.conf" when it does not exist (exit 1 if that fails); load the
// configuration into `config` (exit 1 if that fails).
//
// Runs on the main thread before any other thread exists.
void startUp(int argc, char** argv, config::ConfigStore& config);

// Creates "tavix.conf" when the file system answers that it does not exist;
// any other answer leaves it alone. Ends the process with status 1 when
// creating fails.
void ensureConfigFile(const config::ConfigStore& config);

// Reloads the configuration into `config`, ending the process with status 1
// when it cannot be loaded.
void loadConfigOrExit(config::ConfigStore& config);

}  // namespace tavix::agent
