/*
 * Reads the base URL, the model and the API key from the environment into ServerSettings, and
 * checks them. The URL is split into origin and path, then checked in order: its bytes, its
 * scheme, any query, fragment or user name, then its host and port. Each refusal throws a
 * SettingsError. ModelChoice keeps the current model and a count of choices under one mutex.
 */
#include "model/model_settings.h"

#include "model/model_connection.h"
#include "text/ascii.h"
#include "text/console.h"
#include "text/utf8.h"

#include <charconv>
#include <string_view>

namespace model {

namespace {

// Unset and empty both give an empty text, which the caller treats as "use the default".
std::string setting(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The message holds the variable, the URL as given, the reason and the default as an example; this
// never returns.
[[noreturn]] void refuse_base_url(const std::string& url, std::string_view why) {
  throw SettingsError(std::string(BASE_URL_SETTING) + "=" + text::console_text(url) +
                      " is not a usable URL: " + std::string(why) + " (for example " +
                      DEFAULT_BASE_URL + ")");
}

bool is_control(char c) {
  // DEL and bytes below 0x20 only; bytes from 0x80 up are not counted here.
  return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
}

bool is_host_char(char c) {
  return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

// A bracketed IPv6 address and what follows it: returns the port, empty for none.
std::string_view check_ipv6_host(const std::string& url, std::string_view authority) {
  const std::size_t close = authority.find(']');
  // close == 1 means empty brackets "[]". Only hex digits, ':' and '.' may appear inside, so
  // "[::1]:8080" passes with port "8080".
  if (close == std::string_view::npos || close == 1 ||
      authority.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") !=
          std::string_view::npos) {
    refuse_base_url(url, "the IPv6 address must be written inside [ ]");
  }
  const std::string_view rest = authority.substr(close + 1);
  if (!rest.empty() && rest.front() != ':') {
    refuse_base_url(url, "unexpected text after the address");
  }
  const std::string_view port = rest.empty() ? rest : rest.substr(1);
  // "[::1]:" leaves rest ":" and an empty port, which is refused.
  if (!rest.empty() && port.empty()) {
    refuse_base_url(url, "the port is missing after ':'");
  }
  return port;
}

// A host name or IPv4 address and what follows it: returns the port, empty for none.
std::string_view check_named_host(const std::string& url, std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  // The first colon splits host from port, so "h:1:2" gives port "1:2", which the number check in
  // check_authority then refuses.
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) {
      refuse_base_url(url, "the port is missing after ':'");
    }
  }
  if (host.empty()) {
    refuse_base_url(url, "the host is missing");
  }
  for (const char c : host) {
    if (!is_host_char(c)) {
      refuse_base_url(url, "the host may hold only letters, digits, '-', '.' and '_'");
    }
  }
  return port;
}

// The authority after the scheme: a host and an optional port.
void check_authority(const std::string& url, std::string_view authority) {
  const std::string_view port = !authority.empty() && authority.front() == '['
                                    ? check_ipv6_host(url, authority)
                                    : check_named_host(url, authority);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars into unsigned refuses a sign or trailing text, and "0" or "70000" fall outside
    // the range.
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      refuse_base_url(url, "the port must be a number from 1 to 65535");
    }
  }
}

std::string checked_base_url(const std::string& url) {
  for (const char c : url) {
    // Runs over every byte before any splitting, so a non-ASCII host is refused here.
    if (is_control(c) || c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
      refuse_base_url(url, "it contains spaces, control characters or non-ASCII characters");
    }
  }
  BaseUrl base = split_base_url(url);
  const std::size_t scheme_end = base.origin.find("://");
  const std::string scheme =
      scheme_end == std::string::npos ? "" : text::ascii_lower(base.origin.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    refuse_base_url(url, "it must start with http:// or https://");
  }
  // The whole URL is searched, so an '@' in the path is refused too.
  if (url.find_first_of("?#@") != std::string::npos) {
    refuse_base_url(url, "a user name, query or fragment cannot be part of it");
  }
  // Only reached with a valid scheme, so scheme_end is found and +3 skips "://".
  check_authority(url, std::string_view(base.origin).substr(scheme_end + 3));
  return std::move(base.origin) + base.path;
}

}  // namespace

ModelChoice::ModelChoice(std::string model) : m_model(std::move(model)) {}

ModelChoice::Current ModelChoice::current() const {
  const std::lock_guard lock(m_mutex);
  return {m_model, m_choices};
}

std::string ModelChoice::model() const {
  const std::lock_guard lock(m_mutex);
  return m_model;
}

void ModelChoice::choose(std::string model) {
  const std::lock_guard lock(m_mutex);
  m_model = std::move(model);
  // The count grows even when the same model is chosen again, so every look taken before this call
  // counts as earlier.
  ++m_choices;
}

bool is_model_name(std::string_view model) {
  // An empty text fails, and so does invalid UTF-8; any control byte then makes the result false.
  bool printable = !model.empty() && text::is_valid_utf8(model);
  for (const char c : model) {
    printable = printable && !is_control(c);
  }
  return printable;
}

ServerSettings read_model_settings(const EnvironmentLookup& lookup, ServerSettings settings) {
  const std::string url = setting(lookup, BASE_URL_SETTING);
  // Only a URL that was given is checked; the default is taken as it is.
  settings.base_url = url.empty() ? std::string(DEFAULT_BASE_URL) : checked_base_url(url);
  settings.model = setting(lookup, MODEL_SETTING);
  if (settings.model.empty()) {
    settings.model = MODEL;
  }
  // Runs after the default is filled in, so MODEL meets the same rule.
  if (!is_model_name(settings.model)) {
    throw SettingsError(std::string(MODEL_SETTING) +
                        " must be a model name in UTF-8 without control characters or line breaks");
  }
  settings.api_key = setting(lookup, API_KEY_SETTING);
  return settings;
}

}  // namespace model
