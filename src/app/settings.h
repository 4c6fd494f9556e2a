#pragma once

// The program's settings from its environment: which model server it talks to, the model it
// asks for and the key it sends (read and checked by model::read_model_settings). Read once at
// start-up.

#include "app/run_config.h"
#include "model/model_settings.h"

#include <iosfwd>

namespace app {

// Fills config.model_server's base URL, model and key from model::read_model_settings. Returns
// false after writing the error as one line to `error_out`.
bool apply_model_settings(RunConfig& config, const model::EnvironmentLookup& lookup,
                          std::ostream& error_out);

}  // namespace app
