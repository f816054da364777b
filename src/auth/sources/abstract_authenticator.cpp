/*
 * Puts counting and a common answer type around a source's password check. authenticate() goes
 * straight to checked(), while answer() goes through the virtual judge(), which by default ends in
 * checked() too. Both wrap their path in counted() exactly once, so an override of judge() or
 * check_password() need not count anything itself.
 */
#include "auth/sources/abstract_authenticator.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace zolmar {

using boost::asio::awaitable;

AbstractAuthenticator::AbstractAuthenticator(std::shared_ptr<ServerMetrics> metrics,
                                             std::string source_name)
    : metrics_(std::move(metrics)), source_name_(std::move(source_name)) {}

awaitable<PrimaryOutcome<UserEmail>> AbstractAuthenticator::authenticate(std::string username,
                                                                         std::string password) {
  SourceAnswer answer = co_await counted(checked(std::move(username), std::move(password)));
  if (answer.verdict == SourceAnswer::Verdict::accepted)
    co_return std::move(answer.email);
  // Guards the dereference below: an answer that is not accepted and has no refusal gives the
  // caller nothing to return.
  if (!answer.refusal)
    throw std::logic_error("A password check ended with neither an e-mail nor a refusal");
  co_return platform::refused(*answer.refusal);
}

// The request is held by reference across suspensions, so the caller must keep it alive until the
// answer is there.
awaitable<SourceAnswer> AbstractAuthenticator::answer(const RadiusRequest& request,
                                                      std::string password) {
  co_return co_await counted(judge(request, std::move(password)));
}

awaitable<SourceAnswer> AbstractAuthenticator::judge(const RadiusRequest& request,
                                                     std::string password) {
  co_return co_await checked(request.username().value_or(""), std::move(password));
}

awaitable<SourceAnswer> AbstractAuthenticator::checked(std::string username, std::string password) {
  PrimaryOutcome<UserEmail> outcome =
      co_await check_password(std::move(username), std::move(password));
  if (!outcome)
    co_return SourceAnswer::reject(outcome.refusal());
  co_return SourceAnswer::accept(std::move(outcome).value());
}

// An awaitable does not start until it is awaited, so whatever `judging` throws surfaces inside
// this try block.
awaitable<SourceAnswer> AbstractAuthenticator::counted(awaitable<SourceAnswer> judging) {
  try {
    SourceAnswer answer = co_await std::move(judging);
    switch (answer.verdict) {
      case SourceAnswer::Verdict::accepted:
        metrics_->primary_outcome(source_name_, PrimaryResult::accepted);
        break;
      case SourceAnswer::Verdict::rejected:
        metrics_->primary_outcome(source_name_, PrimaryResult::rejected);
        break;
      case SourceAnswer::Verdict::undecided:
        // Neither an acceptance nor a refusal, so no counter moves.
        break;
    }
    co_return answer;
  } catch (const std::exception& error) {
    metrics_->primary_failed(source_name_, error);
    // Rethrown unchanged: callers tell failures apart by type.
    throw;
  }
}

}  // namespace zolmar
