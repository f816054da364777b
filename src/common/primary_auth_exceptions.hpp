#pragma once

#include <exception>

#include "platform/named_error.hpp"

namespace zolmar {

// Expected refusals of a primary source. They carry no text: the source that
// raises one has already logged the reason, and the handler answers
// Access-Reject without a further line.
class PrimaryAuthException : public platform::NamedErrorOf<"PrimaryAuthException", std::exception> {
 public:
  const char* what() const noexcept override { return ""; }
};

// The directory search found no entry for the user.
using ResultNotFoundException =
    platform::NamedErrorOf<"ResultNotFoundException", PrimaryAuthException>;

// The password is empty or wrong, or the upstream server did not accept.
using InvalidCredentialsException =
    platform::NamedErrorOf<"InvalidCredentialsException", PrimaryAuthException>;

// The directory search found more than one entry.
using InvalidSearchResultException =
    platform::NamedErrorOf<"InvalidSearchResultException", PrimaryAuthException>;

}  // namespace zolmar
