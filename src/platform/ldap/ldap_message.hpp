#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ldap/ldap_filter.hpp"

namespace zolmar::platform::ldap {

namespace result_code {
inline constexpr int SUCCESS = 0;
inline constexpr int SIZE_LIMIT_EXCEEDED = 4;
inline constexpr int REFERRAL = 10;
inline constexpr int INVALID_CREDENTIALS = 49;
inline constexpr int UNWILLING_TO_PERFORM = 53;
}  // namespace result_code

// OID of the StartTLS extended operation (RFC 4511 4.14).
inline constexpr std::string_view START_TLS_OID = "1.3.6.1.4.1.1466.20037";

// LDAPResult (RFC 4511 4.1.9).
struct LdapResult {
  int result_code = 0;
  std::string matched_dn;
  std::string diagnostic_message;
  std::vector<std::string> referral;

  bool ok() const noexcept { return result_code == result_code::SUCCESS; }
  friend bool operator==(const LdapResult&, const LdapResult&) = default;
};

enum class SearchScope { base_object = 0, single_level = 1, whole_subtree = 2 };
enum class DerefAliases { never = 0, in_searching = 1, finding_base = 2, always = 3 };

struct SearchRequest {
  std::string base_dn;
  SearchScope scope = SearchScope::whole_subtree;
  DerefAliases deref_aliases = DerefAliases::never;
  std::int32_t size_limit = 0;
  std::int32_t time_limit = 0;
  bool types_only = false;
  Filter filter = Filter::present("objectClass");
  std::vector<std::string> attributes;
};

struct Attribute {
  std::string type;
  std::vector<std::string> values;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct SearchEntry {
  std::string dn;
  std::vector<Attribute> attributes;

  // The values of an attribute, its name matched ignoring case; nullptr when
  // the entry does not hold it.
  const std::vector<std::string>* find(std::string_view type) const;
  friend bool operator==(const SearchEntry&, const SearchEntry&) = default;
};

// Messages a server sends; `message_id` matches the request's.
struct BindResponse {
  LdapResult result;
};
struct SearchResultEntry {
  SearchEntry entry;
};
struct SearchResultReference {
  std::vector<std::string> uris;
};
struct SearchResultDone {
  LdapResult result;
};
struct ExtendedResponse {
  LdapResult result;
  std::optional<std::string> name;
  std::optional<std::string> value;
};

using ServerOperation = std::variant<BindResponse, SearchResultEntry, SearchResultReference,
                                     SearchResultDone, ExtendedResponse>;

struct ServerMessage {
  std::int32_t message_id = 0;
  ServerOperation operation;
};

// Encoders for the requests the client sends: one LDAPMessage each.
std::string encode_bind_request(std::int32_t message_id, std::string_view dn,
                                std::string_view password);
std::string encode_search_request(std::int32_t message_id, const SearchRequest& request);
std::string encode_unbind_request(std::int32_t message_id);
std::string encode_extended_request(std::int32_t message_id, std::string_view oid,
                                    const std::optional<std::string>& value = std::nullopt);

// Decodes one whole LDAPMessage (as delimited by ber_frame_size). Controls
// are skipped. Throws LdapProtocolError for anything malformed and for
// operations a client never receives.
ServerMessage decode_server_message(std::string_view frame);

}  // namespace zolmar::platform::ldap
