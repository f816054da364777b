/*
 * Hands out and redeems challenge States with short Redis pipelines, so the store decides which
 * proxy's write or read of a State wins. Issuing first writes the State under its own key, then
 * enters it in the user's list and deletes what the list pushes out. Consuming works the other way
 * round: it removes the key, then tidies the list. These are separate round trips, so when issuing
 * fails after the first, the State stays stored but unlisted until it expires. Only the server
 * limit is kept in this process, in issued_.
 */
#include "state/redis_challenge_state_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "common/state_store_error.hpp"
#include "platform/text/outside_json.hpp"
#include "state/state_keys.hpp"

namespace zolmar {

namespace {

// EX and EXPIRE read this as whole seconds, so LIFETIME has to be counted in seconds.
const std::string LIFETIME_SECONDS = std::to_string(ChallengeStates::LIFETIME.count());

// Octets that are not valid UTF-8 are replaced, because dump() would otherwise throw on them. No
// e-mail is written as null, which decode() reads back as none.
std::string encode(const ChallengeStates::Owner& owner, const UserEmail& email) {
  nlohmann::json value = {{"u", owner.username}, {"c", owner.client_address}};
  value["e"] = email ? nlohmann::json(*email) : nlohmann::json(nullptr);
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Stored {
  ChallengeStates::Owner owner;
  UserEmail email;
};

// Both owner strings are required, since consume() compares them; an e-mail that is absent or null
// still gives a usable result.
std::optional<Stored> decode(const std::string& text) {
  const auto parsed = platform::text::parse_outside_json<nlohmann::json>(text);
  const nlohmann::json& value = parsed.value;
  if (!parsed || !value.is_object() || !value.contains("u") || !value["u"].is_string() ||
      !value.contains("c") || !value["c"].is_string())
    return std::nullopt;
  Stored stored{{value["u"].get<std::string>(), value["c"].get<std::string>()}, std::nullopt};
  if (value.contains("e") && value["e"].is_string())
    stored.email = value["e"].get<std::string>();
  return stored;
}

}  // namespace

// Limits below 1 become 1. A per-user limit of 0 would make issue() ask for LRANGE 0 -1, the whole
// list, and so delete the State it had just stored.
RedisChallengeStateStore::RedisChallengeStateStore(std::shared_ptr<SharedStateStore> store,
                                                   std::string key_prefix, std::size_t max_states,
                                                   std::size_t max_states_per_user, Clock clock)
    : store_(std::move(store)),
      prefix_(std::move(key_prefix)),
      max_states_(std::max<std::size_t>(max_states, 1)),
      max_states_per_user_(std::max<std::size_t>(max_states_per_user, 1)),
      clock_(std::move(clock)) {}

boost::asio::awaitable<ChallengeStates::Issue> RedisChallengeStateStore::issue(
    std::string state, ChallengeStates::Owner owner, UserEmail email) {
  const auto now = clock_();
  // An entry leaves by time alone, so a State consumed early still counts against the server limit
  // until its lifetime is over.
  while (!issued_.empty() && issued_.front() <= now)
    issued_.pop_front();
  if (issued_.size() >= max_states_)
    co_return ChallengeStates::Issue::server_limit;

  std::vector<std::vector<std::string>> set = {
      {"SET", state_key(prefix_, state), encode(owner, email), "NX", "EX", LIFETIME_SECONDS}};
  const auto written = co_await store_->run(std::move(set));
  // With NX, nil means that the key exists already. Returning here leaves the other State, its
  // owner's list and issued_ untouched.
  if (written[0].is_nil())
    co_return ChallengeStates::Issue::taken;
  issued_.push_back(now + ChallengeStates::LIFETIME);

  // The user's list gets the new State and keeps the newest
  // max_states_per_user, in one transaction so that proxies issuing at once
  // neither drop a State twice nor keep one too many; the ones cut off are
  // then deleted.
  const std::string user_key = user_states_key(prefix_, owner.username);
  const std::string keep = std::to_string(max_states_per_user_);
  // With a limit of 2 and a list a, b, c after RPUSH, LRANGE 0 -3 gives a and LTRIM -2 -1 keeps b
  // and c. With only a and b, -3 lies before the start and LRANGE gives nothing. LRANGE must come
  // before LTRIM, or the States cut off could no longer be named.
  std::vector<std::vector<std::string>> record = {
      {"MULTI"},
      {"RPUSH", user_key, state},
      {"EXPIRE", user_key, LIFETIME_SECONDS},
      {"LRANGE", user_key, "0", "-" + std::to_string(max_states_per_user_ + 1)},
      {"LTRIM", user_key, "-" + keep, "-1"},
      {"EXEC"}};
  const auto recorded = co_await store_->run(std::move(record));
  // The earlier replies only acknowledge MULTI and the queued commands; the last one, EXEC's,
  // holds the four results in command order.
  const platform::redis::RespValue& results = recorded.back();
  if (results.type != platform::redis::RespValue::Type::array || results.elements.size() != 4)
    throw StateStoreUnavailable(store_->name(), "the store did not run the transaction");
  // run() checks the outer replies only, so an error inside EXEC's array has to be found here.
  for (const auto& result : results.elements) {
    if (result.is_error())
      throw StateStoreUnavailable(store_->name(), "the store answered " + result.text);
  }
  // Element 2 is the LRANGE result. The deletions need its contents, so they cannot be part of the
  // same transaction.
  std::vector<std::vector<std::string>> drop;
  for (const auto& dropped : results.elements[2].elements)
    drop.push_back({"DEL", state_key(prefix_, dropped.text)});
  if (drop.empty())
    co_return ChallengeStates::Issue::issued;
  co_await store_->run(std::move(drop));
  co_return ChallengeStates::Issue::issued_dropping_oldest;
}

boost::asio::awaitable<ChallengeStates::Taken> RedisChallengeStateStore::consume(
    std::string state, ChallengeStates::Owner presenter) {
  std::vector<std::vector<std::string>> take = {{"GETDEL", state_key(prefix_, state)}};
  const auto taken = co_await store_->run(std::move(take));
  if (taken[0].is_nil())
    co_return ChallengeStates::Taken{ChallengeStates::Verdict::unknown, std::nullopt};
  // GETDEL has already removed the value, so one that cannot be read is gone as well and counts as
  // unknown.
  auto stored = decode(taken[0].text);
  if (!stored)
    co_return ChallengeStates::Taken{ChallengeStates::Verdict::unknown, std::nullopt};
  try {
    // The list belongs to the stored owner, who may differ from the presenter. A count of 0
    // removes every occurrence of the State.
    std::vector<std::vector<std::string>> unlist = {
        {"LREM", user_states_key(prefix_, stored->owner.username), "0", state}};
    co_await store_->run(std::move(unlist));
  } catch (const StateStoreUnavailable&) {
    // The State is used up all the same; left in the user's list it only
    // takes a place until newer States push it out or the list expires.
  }
  // Compared only after GETDEL, so a State shown by another owner is used up too and its e-mail is
  // not handed out.
  if (!(stored->owner == presenter))
    co_return ChallengeStates::Taken{ChallengeStates::Verdict::other_owner, std::nullopt};
  co_return ChallengeStates::Taken{ChallengeStates::Verdict::found, std::move(stored->email)};
}

}  // namespace zolmar
