#include "text/json.h"

namespace text {

void append_json(std::string& out, const Json& value) {
  // Serialise straight into `out`: big transcripts must not be built twice.
  nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

std::string dump_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace text
