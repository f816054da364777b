/*
 * Checks how error codes from the system, the resolver and TLS are sorted into kinds of transport
 * failure. A table covers codes whose kind follows from the code alone. Resolving is tested apart,
 * because there the same code changes its kind with the number of descriptors the process can
 * still open.
 */
#include "platform/transport_failure.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <vector>

#include "platform/descriptor_headroom.hpp"
#include "support/descriptor_exhaustion.hpp"

namespace zolmar::platform {
namespace {

namespace asio = boost::asio;

boost::system::error_code os(int value) {
  return {value, boost::system::system_category()};
}

// Packs the reason the way OpenSSL's error queue does, with the library number beside it, since
// the SSL category expects the packed value and not the bare reason.
boost::system::error_code tls(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

// Only what says the peer is away is unreachable; what we cannot place is not.
TEST(ClassifySystemError, OnlyErrorsOfThePathAreUnreachable) {
  using enum TransportFailure;
  struct Case {
    boost::system::error_code code;
    TransportFailure reason;
  };
  const std::vector<Case> cases = {
      {os(ECONNREFUSED), unreachable},
      {os(ECONNRESET), unreachable},
      {os(ETIMEDOUT), unreachable},
      {os(ENETUNREACH), unreachable},
      {os(EPIPE), unreachable},
      {boost::system::errc::make_error_code(boost::system::errc::host_unreachable), unreachable},
      {asio::error::eof, unreachable},
      {asio::error::host_not_found, unreachable},
      {asio::error::host_not_found_try_again, unreachable},
      {asio::ssl::error::stream_truncated, unreachable},
      {os(EMFILE), local_resource},
      {os(ENFILE), local_resource},
      {os(ENOMEM), local_resource},
      {os(EAGAIN), local_resource},
      {os(EADDRNOTAVAIL), local_resource},
      {os(EPERM), local_resource},
      {asio::error::operation_aborted, local_resource},
      {asio::error::service_not_found, local_resource},
      {tls(SSL_R_CERTIFICATE_VERIFY_FAILED), tls_identity},
      {tls(SSL_R_WRONG_VERSION_NUMBER), protocol},
      {tls(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION), protocol},
  };
  for (const auto& c : cases) {
    // Compares names rather than enum values, so a failing row prints readable kinds; the streamed
    // text adds which code it was.
    EXPECT_EQ(to_string(classify_system_error(c.code)), to_string(c.reason))
        << c.code.category().name() << " " << c.code.value() << " " << c.code.message();
  }
}

// A resolver without descriptors reports an existing name as not found.
TEST(ClassifyResolveError, NotFoundIsUnreachableOnlyWithDescriptorsToSpare) {
  EXPECT_TRUE(descriptors_to_spare(LOOKUP_DESCRIPTOR_MARGIN));
  EXPECT_EQ(classify_resolve_error(asio::error::host_not_found), TransportFailure::unreachable);
  {
    // Holds the process at its descriptor limit for this block; the last check of the test expects
    // the headroom to be back.
    testing::DescriptorExhaustion exhausted;
    // Without EMFILE the process was not really out of descriptors, and the checks below would
    // prove nothing.
    ASSERT_EQ(exhausted.error(), EMFILE);
    EXPECT_FALSE(descriptors_to_spare(1));
    // The same code as before the block, now blamed on this side: "not found" proves nothing about
    // the host when the lookup may have lacked descriptors.
    EXPECT_EQ(classify_resolve_error(asio::error::host_not_found),
              TransportFailure::local_resource);
    EXPECT_EQ(classify_resolve_error(os(EMFILE)), TransportFailure::local_resource);
  }
  EXPECT_TRUE(descriptors_to_spare(LOOKUP_DESCRIPTOR_MARGIN));
}

}  // namespace
}  // namespace zolmar::platform
