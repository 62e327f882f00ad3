// An API error: the status it answers with and the JSON body
// {"error": code, "message": ..., "field": ...}.
#pragma once

#include <string>

#include <boost/beast/http/status.hpp>

namespace dartline::pos {

struct ApiError {
  boost::beast::http::status status;
  std::string code;
  std::string message;
  std::string field;  // empty: the error is not about one field
};

std::string ErrorBody(const ApiError& error);

}  // namespace dartline::pos
