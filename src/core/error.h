// The error record every fallible operation fills, and the helper that fills it.
// Error domains are named beside the code that raises them (TNChainErrorDomain in consensus, ...).
#pragma once

#include <cstdint>
#include <string>

struct TNError {
  std::string domain;
  int64_t code = 0;
  std::string message;
};

// Fills *error (when given) and returns false, so a failing rule reads `return TNFail(error, ...)`.
inline bool TNFail(TNError* error, std::string domain, std::string message, int64_t code = 1) {
  if (error) *error = TNError{std::move(domain), code, std::move(message)};
  return false;
}
