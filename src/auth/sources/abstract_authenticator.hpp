#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "auth/sources/source_answer.hpp"
#include "common/primary_refusal.hpp"
#include "common/user_email.hpp"
#include "metrics/server_metrics.hpp"
#include "radius/radius_request.hpp"

namespace zolmar {

// A primary source: verifies a user's password, or judges a received request
// whole. Runs on the loop thread. Every judgement is counted under the
// source's auth-source name, whichever kind of source made it.
//
// A refusal of the password (a PrimaryRefusal, already logged by the source)
// is a value. Failures: a connection failure (see is_connection_failure), or
// any other error.
class AbstractAuthenticator {
 public:
  virtual ~AbstractAuthenticator() = default;

  // Verifies the password and gives the user's e-mail, or the refusal.
  boost::asio::awaitable<PrimaryOutcome<UserEmail>> authenticate(std::string username,
                                                                 std::string password);

  // Judges the request with `password` (the request's own, or what append
  // mode leaves of it). A refusal is a rejecting answer.
  boost::asio::awaitable<SourceAnswer> answer(const RadiusRequest& request, std::string password);

  // Whether answer() hands the received request on whole, so that the source
  // behind it judges whatever the request carries (a CHAP-Password, the
  // answer to its own challenge), instead of checking a password.
  virtual bool forwards_requests() const { return false; }

 protected:
  AbstractAuthenticator(std::shared_ptr<ServerMetrics> metrics, std::string source_name);

  // The password check itself: the e-mail, or the refusal.
  virtual boost::asio::awaitable<PrimaryOutcome<UserEmail>> check_password(
      std::string username, std::string password) = 0;
  // The judgement of one request: by default the password check of its user.
  virtual boost::asio::awaitable<SourceAnswer> judge(const RadiusRequest& request,
                                                     std::string password);

 private:
  boost::asio::awaitable<SourceAnswer> checked(std::string username, std::string password);
  // Runs `judging` and counts what came of it.
  boost::asio::awaitable<SourceAnswer> counted(boost::asio::awaitable<SourceAnswer> judging);

  std::shared_ptr<ServerMetrics> metrics_;
  std::string source_name_;
};

}  // namespace zolmar
