#include "auth/sources/abstract_authenticator.hpp"

#include <exception>
#include <utility>

#include "common/primary_auth_exceptions.hpp"

namespace zolmar {

using boost::asio::awaitable;

AbstractAuthenticator::AbstractAuthenticator(std::shared_ptr<ServerMetrics> metrics,
                                             std::string source_name)
    : metrics_(std::move(metrics)), source_name_(std::move(source_name)) {}

awaitable<UserEmail> AbstractAuthenticator::authenticate(std::string username,
                                                         std::string password) {
  SourceAnswer accepted = co_await counted(checked(std::move(username), std::move(password)));
  co_return std::move(accepted.email);
}

awaitable<SourceAnswer> AbstractAuthenticator::answer(const RadiusRequest& request,
                                                      std::string password) {
  // Counted and logged already.
  try {
    co_return co_await counted(judge(request, std::move(password)));
  } catch (const ResultNotFoundException&) {
    co_return SourceAnswer::reject(AnswerReason::unknown_user);
  } catch (const InvalidSearchResultException&) {
    co_return SourceAnswer::reject(AnswerReason::unknown_user);
  } catch (const PrimaryAuthException&) {
  }
  co_return SourceAnswer::reject(AnswerReason::wrong_password);
}

awaitable<SourceAnswer> AbstractAuthenticator::judge(const RadiusRequest& request,
                                                     std::string password) {
  co_return co_await checked(request.username().value_or(""), std::move(password));
}

awaitable<SourceAnswer> AbstractAuthenticator::checked(std::string username, std::string password) {
  co_return SourceAnswer::accept(co_await check_password(std::move(username), std::move(password)));
}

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
        break;
    }
    co_return answer;
  } catch (const std::exception& error) {
    metrics_->primary_failed(source_name_, error);
    throw;
  }
}

}  // namespace zolmar
