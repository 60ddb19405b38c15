#pragma once
// The one table from error types to HTTP answers of the web edge. Every
// route and the request chain ask it; a type it does not know is an
// unexpected failure (500, logged by the chain).
#include <exception>
#include <optional>

#include "fendrel/web/http.hpp"

namespace fendrel::api {

// The answer for a known error type, or nothing.
std::optional<web::Response> fehlerantwort(const std::exception& e);

}  // namespace fendrel::api
