#pragma once

#include <exception>
#include <string_view>

#include "platform/named_error.hpp"

namespace zolmar {

// Expected refusals of a primary source. They carry no text: the source that
// raises one has already logged the reason, and the handler answers
// Access-Reject without a further line.
class PrimaryAuthException : public std::exception, public platform::NamedError {
 public:
  const char* what() const noexcept override { return ""; }
  std::string_view kind() const noexcept override { return "PrimaryAuthException"; }
};

// The directory search found no entry for the user.
class ResultNotFoundException : public PrimaryAuthException {
 public:
  std::string_view kind() const noexcept override { return "ResultNotFoundException"; }
};

// The password is empty or wrong, or the upstream server did not accept.
class InvalidCredentialsException : public PrimaryAuthException {
 public:
  std::string_view kind() const noexcept override { return "InvalidCredentialsException"; }
};

// The directory search found more than one entry.
class InvalidSearchResultException : public PrimaryAuthException {
 public:
  std::string_view kind() const noexcept override { return "InvalidSearchResultException"; }
};

}  // namespace zolmar
