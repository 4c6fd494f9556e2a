/*
 * Copies the model-server settings read from the environment into the run configuration, turning a
 * SettingsError into one line on error_out and a false return.
 */
#include "app/settings.h"

#include <ostream>

namespace app {

bool apply_model_settings(RunConfig& config, const model::EnvironmentLookup& lookup,
                          std::ostream& error_out) {
  try {
    config.model_server = model::read_model_settings(lookup, config.model_server);
    return true;
  } catch (const model::SettingsError& error) {
    error_out << error.what() << '\n';
    return false;
  }
}

}  // namespace app
